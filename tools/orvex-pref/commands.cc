#include "commands.h"

#include <fcntl.h>
#include <json/value.h>
#include <orvex/accounts.h>
#include <orvex/json_file.h>
#include <orvex/policy.h>
#include <orvex/preference.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "values.h"

namespace orvex {
namespace tool {

using pref::FieldKind;
using pref::FieldSpec;
using pref::PolicyReport;
using pref::Preference;
using pref::PreferenceView;

// "max_fragment_num is locked by the policy in /etc/orvex/... at 50".
std::string LockedText(const std::string& key) {
  const PolicyReport policy = pref::PolicyInForce();
  const FieldSpec* field = FindField(key);
  std::string text = key + " is locked by the policy in " + policy.path;
  if (field != nullptr && IsLockedBy(policy, key)) {
    text += " at " + JsonToString(LockedValue(*field, policy));
  }
  return text;
}

ToolError LockedError(const Json::Value& changes, const Error& cause) {
  const PolicyReport policy = pref::PolicyInForce();
  const std::vector<std::string> keys =
      changes.isObject() ? changes.getMemberNames() : std::vector<std::string>();
  for (const std::string& key : keys) {
    const FieldSpec* field = FindField(key);
    if (field != nullptr && IsLockedBy(policy, key) &&
        changes[key] != LockedValue(*field, policy)) {
      return ToolError::Restating(kExitNotPermitted, LockedText(key), cause);
    }
  }
  return ToolError(kExitNotPermitted, "a field is locked by the policy in " + policy.path, cause);
}

ToolError DirectoryUnavailable(uid_t uid, const Error& cause) {
  const std::string account = AccountLabel(uid);
  // The platform answers for the caller's own directory, and the root of
  // every account's is its parent; where even that is unknown, so is the
  // account's directory.
  std::string directory;
  try {
    const pref::PreferenceRoot root;
    if (account.compare(0, 4, "uid ") != 0) directory = root.path() + "/" + account;
  } catch (const Error&) {
  }
  struct stat st = {};
  if (directory.empty()) {
    // The platform answers the caller's own question the same way whether
    // it has made no directory or refuses one that others may write.
    return ToolError(kExitFailure,
                     "the platform has no usable preference directory for " + account +
                         " (none made yet, or one that others may write); the platform makes "
                         "it, or root does: ask an administrator",
                     cause);
  }
  if (lstat(directory.c_str(), &st) != 0) {
    return ToolError(kExitFailure,
                     "the platform has made no preference directory for " + account + " (" +
                         directory +
                         ") yet; the platform makes it, or root does: ask an "
                         "administrator",
                     cause);
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0 || st.st_uid != uid) {
    return ToolError(kExitFailure,
                     "the preference directory " + directory + " of " + account +
                         " is not trusted: it must be a directory of the account's that nobody "
                         "else may write (" +
                         (st.st_uid != uid ? "chown " + account + " " + directory + "; " : "") +
                         "chmod 0700 " + directory + ")",
                     cause);
  }
  return ToolError(kExitFailure,
                   "the platform gives no usable preference directory for " + account + " (" +
                       directory + "); ask an administrator",
                   cause);
}

// A library failure in the tool's words and exit code.
void ThrowToolError(const Error& error) {
  switch (error.code()) {
    case Error::kUserNotFound:
      throw ToolError(kExitUnknown, "no such user", error);
    case Error::kPreferenceDirFailed:
      // main() says which account's, and who makes it (DirectoryUnavailable).
      throw ToolError(kExitFailure, "the preference directory is unavailable", error);
    case Error::kPreferenceSaveFailed:
      throw ToolError(kExitFailure, "cannot save the preferences", error);
    case Error::kPreferenceInvalidData:
      throw ToolError(kExitInvalid, "the stored document is invalid; 'check' says why", error);
    case Error::kPreferenceNoSuchField:
      throw ToolError(kExitUnknown,
                      "unknown key '" + error.reason() + "'; known keys: " + KnownKeys(), error);
    case Error::kJsonError:
      throw ToolError(kExitInvalid, kNotAnObjectText, error);
    case Error::kPreferenceFieldLocked:
      // The callers that know the changes say which field (LockedError).
      throw ToolError(kExitNotPermitted,
                      "a field is locked by the policy in " + pref::PolicyInForce().path, error);
    case Error::kPreferenceBusy:
      throw ToolError(kExitFailure,
                      "timed out waiting for another change of these preferences (--lock-timeout)",
                      error);
    case Error::kPreferenceWatchFailed:
      throw ToolError(kExitFailure, "cannot watch the preferences", error);
  }
  throw ToolError(kExitFailure, "unexpected library error", error);
}

namespace {

const FieldSpec& KnownField(const std::string& key) {
  const FieldSpec* field = FindField(key);
  if (field == nullptr) {
    throw ToolError(kExitUnknown, "unknown key '" + key + "'; known keys: " + KnownKeys());
  }
  return *field;
}

void PrintJson(const Json::Value& value) { std::cout << JsonToString(value) << '\n'; }

std::string Plain(const Json::Value& value) {
  return value.isString() ? value.asString() : JsonToString(value);
}

// What a verb says of a file that the store leaves unread, being over its
// size limit, and what to do about it: after the view's own words ("byte
// 16385 is past the limit of 16384 bytes").
const char kOverLimitAdvice[] =
    "; it is not read, its answers are the defaults, and no change is saved until it is "
    "shortened, or replaced with the default document by 'orvex-pref reset --all'";

bool OverLimit(const PreferenceView& view) {
  return view.action() == PreferenceView::FileAction::kLeave &&
         view.status() == JsonFileStatus::kTooLarge;
}

// The value a field reads as, typed by the schema.
Json::Value Effective(const PreferenceView& view, const FieldSpec& field) {
  if (field.kind == FieldKind::kFlag) return Json::Value(view.Get<bool>(field.key));
  return Json::Value(view.Get<int>(field.key));
}

void PrintFields(const Options& options, const Json::Value& fields) {
  if (options.json) {
    PrintJson(fields);
  } else {
    for (const std::string& key : fields.getMemberNames()) {
      std::cout << key << " = " << Plain(fields[key]) << '\n';
    }
  }
}

// Applies `changes` (already checked field by field) under the user's lock,
// all or nothing: an invalid result is never saved.
void UpdateAndPrint(const Options& options, const Json::Value& changes) {
  PrintFields(options, UpdateFields(options, options.uid, changes));
}

// A field's row of the schema, with its default under `policy`: the
// schema's own default stays beside a policy's, and a locked field says so.
Json::Value DescribeJson(const FieldSpec& field, const PolicyReport& policy) {
  Json::Value row;
  row["key"] = field.key;
  row["type"] = TypeName(field);
  if (field.kind == FieldKind::kInteger) {
    row["min"] = field.min;
    row["max"] = field.max;
  }
  row["default"] = EffectiveDefault(field, policy);
  if (policy.defaults.isMember(field.key)) row["schema_default"] = ResetValue(field);
  if (IsLockedBy(policy, field.key)) {
    row["locked"] = true;
    row["locked_value"] = LockedValue(field, policy);
  }
  row["summary"] = field.summary;
  return row;
}

void PrintDescribe(const FieldSpec& field, const PolicyReport& policy) {
  std::printf("%-28s %-8s %-11s %-22s %s\n", field.key, TypeName(field).c_str(),
              RangeText(field).c_str(), EffectiveDefaultText(field, policy).c_str(), field.summary);
}

}  // namespace

uid_t ResolveUser(const std::string& user_name, long long uid_option) {
  uid_t uid = getuid();
  if (uid_option >= 0) {
    if (uid_option > static_cast<long long>(UINT32_MAX) - 1) {
      throw ToolError(kExitUsage, "--uid " + std::to_string(uid_option) + " is out of range");
    }
    uid = static_cast<uid_t>(uid_option);
  } else if (!user_name.empty()) {
    try {
      uid = pref::AccountUid(user_name);
    } catch (const Error&) {
      throw ToolError(kExitUnknown, "no such user '" + user_name + "'");
    }
  }
  // The library runs with the caller's rights (main() refuses set-id runs),
  // which root alone may point at somebody else's preferences.
  if (uid != getuid() && getuid() != 0) {
    throw ToolError(kExitNotPermitted, "only root may act for another user (asked for uid " +
                                           std::to_string(uid) + ")");
  }
  return uid;
}

std::string AccountLabel(uid_t uid) {
  try {
    return pref::AccountName(uid);
  } catch (const Error&) {
    return "uid " + std::to_string(uid);
  }
}

Json::Value UpdateFields(const Options& options, uid_t uid, const Json::Value& changes) {
  return Guard([&] {
    Json::Value saved;
    try {
      saved = Preference::Update(uid, changes, LockTimeout(options));
    } catch (const Error& error) {
      if (error.code() == Error::kPreferenceFieldLocked) throw LockedError(changes, error);
      throw;
    }
    Json::Value result(Json::objectValue);
    for (const std::string& key : changes.getMemberNames()) {
      const FieldSpec& field = KnownField(key);
      // What the field reads as: a flag without a value reads as false.
      const Json::Value& value = saved[key];
      result[key] =
          field.kind == FieldKind::kFlag ? Json::Value(value.asBool()) : Json::Value(value.asInt());
    }
    return result;
  });
}

Json::Value ParseAssignments(const std::vector<std::string>& assignments) {
  Json::Value changes(Json::objectValue);
  for (const std::string& assignment : assignments) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos) {
      throw ToolError(kExitUsage, "'" + assignment + "' is not KEY=VALUE");
    }
    const std::string key = assignment.substr(0, equals);
    const FieldSpec& field = KnownField(key);
    if (changes.isMember(key)) throw ToolError(kExitUsage, key + " is given twice");
    std::string why;
    const auto value = ParseValue(field, assignment.substr(equals + 1), &why);
    if (!value) throw ToolError(kExitInvalid, why);
    changes[key] = *value;
  }
  return changes;
}

Json::Value ResetChanges(const std::vector<std::string>& keys) {
  // A locked field has nothing to reset: it reads as the policy's value, and
  // the file keeps the user's own one for when the lock is lifted.
  const PolicyReport policy = pref::PolicyInForce();
  Json::Value changes(Json::objectValue);
  for (const std::string& key : keys) {
    const FieldSpec& field = KnownField(key);
    if (IsLockedBy(policy, key)) {
      throw ToolError(kExitNotPermitted, LockedText(key) + "; nothing to reset");
    }
    changes[key] = EffectiveDefault(field, policy);
  }
  return changes;
}

std::chrono::milliseconds LockTimeout(const Options& options) {
  // Past a century is for ever; the clamp keeps the conversion in range.
  constexpr double kForever = 100.0 * 365 * 24 * 3600;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(std::min(options.lock_seconds, kForever)));
}

std::string InputName(const std::string& source) {
  return source == "-" ? "standard input" : source;
}

Json::Value ReadJsonInput(const std::string& source, std::string* bytes) {
  const bool from_stdin = source == "-";
  const int fd = from_stdin ? STDIN_FILENO : open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ToolError(kExitFailure,
                    source + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno)));
  }
  // At most one byte past the limit, as the library reads a file.
  std::string text;
  const size_t limit = static_cast<size_t>(kMaxJsonFileSize) + 1;
  int failure = 0;
  while (text.size() < limit) {
    char buffer[65536];
    const ssize_t n = read(fd, buffer, std::min(sizeof(buffer), limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!from_stdin) close(fd);
  const std::string name = InputName(source);
  if (failure != 0) throw ToolError(kExitFailure, name + ": " + std::strerror(failure));
  Json::Value document;
  std::string error;
  const JsonFileStatus status = ParseJsonText(text, &document, &error);
  if (status == JsonFileStatus::kReadError) throw ToolError(kExitFailure, name + ": " + error);
  if (status != JsonFileStatus::kLoaded) {
    throw ToolError(kExitInvalid, name + " is not JSON: " + error);
  }
  if (bytes != nullptr) *bytes = std::move(text);
  return document;
}

Json::Value EffectiveFields(const PreferenceView& view, bool changed_only) {
  // The effective defaults are the view's: the policy's over the schema's.
  const Json::Value defaults = changed_only ? view.Defaults() : Json::Value();
  const auto effective_default = [&defaults](const FieldSpec& field) {
    const Json::Value* given = defaults.find(field.key, field.key + std::strlen(field.key));
    if (field.kind == FieldKind::kFlag) return Json::Value(given != nullptr && given->asBool());
    return Json::Value(given != nullptr ? given->asInt() : 0);
  };
  Json::Value fields(Json::objectValue);
  for (const FieldSpec& field : Preference::Fields()) {
    Json::Value value = Effective(view, field);
    if (changed_only && value == effective_default(field)) continue;
    fields[field.key] = std::move(value);
  }
  return fields;
}

void Show(const Options& options) {
  Guard([&] {
    const PreferenceView view(options.uid);
    const Json::Value document = view.GetAllData();
    Json::Value fields = EffectiveFields(view, options.changed);
    Json::Value locked(Json::arrayValue);
    for (const FieldSpec& field : Preference::Fields()) {
      if (view.IsLocked(field.key)) locked.append(field.key);
    }
    const std::string over_limit = OverLimit(view) ? view.problem() + kOverLimitAdvice : "";
    if (options.json) {
      // "locked" is no field of the schema: it lists the locked ones, and is
      // there only when the policy locks any.
      if (!locked.empty()) fields["locked"] = locked;
      PrintJson(fields);
      if (!over_limit.empty()) PrintWarning(true, view.path() + ": " + over_limit);
      return;
    }
    for (const FieldSpec& field : Preference::Fields()) {
      if (!fields.isMember(field.key)) continue;
      std::cout << field.key << " = " << Plain(fields[field.key]) << '\n';
    }
    for (const Json::Value& key : locked) {
      std::cout << "# " << key.asString() << " is locked by the policy\n";
    }
    if (!over_limit.empty()) std::cout << "# " << view.path() << ": " << over_limit << '\n';
    for (const std::string& key : document.getMemberNames()) {
      if (FindField(key) == nullptr) {
        std::cout << "# '" << key << "' = " << JsonToString(document[key])
                  << " is not a field of the schema\n";
      }
    }
  });
}

void Get(const Options& options, const std::string& key) {
  const FieldSpec& field = KnownField(key);
  Guard([&] {
    const PreferenceView view(options.uid);
    const Json::Value value = Effective(view, field);
    const bool locked = view.IsLocked(key);
    if (options.json) {
      Json::Value result;
      result["key"] = key;
      result["value"] = value;
      if (locked) result["locked"] = true;
      PrintJson(result);
    } else {
      std::cout << Plain(value) << '\n';
      // The mark goes to stderr, so that a script still reads the bare value.
      if (locked) std::cerr << "orvex-pref: " << key << " is locked by the policy\n";
    }
  });
}

void Set(const Options& options, const std::vector<std::string>& assignments) {
  UpdateAndPrint(options, ParseAssignments(assignments));
}

void Reset(const Options& options, const std::vector<std::string>& keys, bool all) {
  if (all == !keys.empty())
    throw ToolError(kExitUsage, "reset takes keys or --all, not both or neither");
  if (all) {
    // Back to the default document itself, which also drops keys outside the
    // schema that would otherwise keep the document invalid. A file over the
    // store's limit, which no other writer replaces, goes too, and is said to.
    Guard([&] {
      const PreferenceView before(options.uid);
      const bool over_limit = OverLimit(before);
      Preference::Reset(
          options.uid, LockTimeout(options),
          over_limit ? Preference::OverLimit::kReplace : Preference::OverLimit::kRefuse);
      if (over_limit) {
        PrintWarning(options.json, before.path() + " was not read (" + before.problem() +
                                       "): replaced with the default document");
      }
    });
    Show(options);
    return;
  }
  UpdateAndPrint(options, ResetChanges(keys));
}

void Apply(const Options& options, const std::string& source) {
  const Json::Value changes = ReadJsonInput(source);
  if (!changes.isObject()) throw ToolError(kExitInvalid, "the changes must be a JSON object");
  for (const std::string& key : changes.getMemberNames()) {
    const FieldSpec& field = KnownField(key);
    if (!Preference::IsValidValue(key, changes[key])) {
      throw ToolError(kExitInvalid,
                      "invalid value for " + key + ": " + WhyInvalid(field, changes[key]));
    }
  }
  UpdateAndPrint(options, changes);
}

Json::Value CheckReport(const PreferenceView& view) {
  static const char* const kStatus[] = {"loaded",    "missing",  "not a regular file",
                                        "too large", "not JSON", "unreadable"};
  if (view.status() == JsonFileStatus::kReadError) {
    throw ToolError(kExitFailure, view.path() + ": " + view.problem());
  }
  Json::Value report;
  report["path"] = view.path();
  report["status"] = kStatus[static_cast<int>(view.status())];
  report["problems"] = Json::Value(Json::arrayValue);
  const Json::Value& stored = view.stored();
  if (view.status() != JsonFileStatus::kLoaded && view.status() != JsonFileStatus::kMissing) {
    // Where the fault is: "line 3, column 14: a number has a leading zero".
    Json::Value problem;
    problem["why"] = view.problem() + (OverLimit(view) ? kOverLimitAdvice : "");
    report["problems"].append(problem);
  }
  if (view.status() == JsonFileStatus::kLoaded && !stored.isObject()) {
    Json::Value problem;
    problem["why"] = "the document is not a JSON object";
    report["problems"].append(problem);
  }
  const std::vector<std::string>& repaired = view.repaired_fields();
  const std::vector<std::string> keys =
      stored.isObject() ? stored.getMemberNames() : std::vector<std::string>();
  for (const std::string& key : keys) {
    Json::Value problem;
    problem["key"] = key;
    problem["value"] = stored[key];
    const FieldSpec* field = FindField(key);
    if (field == nullptr) {
      problem["why"] =
          "not a field of the schema; kept as it is, and it keeps the document invalid";
    } else if (std::find(repaired.begin(), repaired.end(), key) != repaired.end()) {
      // What the read repairs it to is what the document it made holds.
      problem["why"] = WhyInvalid(*field, stored[key]);
      problem["repair"] = view.document()[key];
    } else {
      continue;  // a valid field
    }
    report["problems"].append(problem);
  }
  report["valid"] = view.status() == JsonFileStatus::kLoaded && report["problems"].empty();
  return report;
}

int Check(const Options& options, const std::string& file) {
  const PreferenceView view = file.empty() ? Guard([&] { return PreferenceView(options.uid); })
                                           : PreferenceView::OfFile(file);
  // A FILE that is not there is the caller's mistake, as for apply: no
  // document is to be checked, and nothing would replace it.
  if (!file.empty() && view.status() == JsonFileStatus::kMissing) {
    throw ToolError(kExitFailure, file + ": no such file");
  }
  const Json::Value report = CheckReport(view);
  const std::string& path = view.path();
  const bool loaded = report["status"].asString() == "loaded";
  const bool valid = report["valid"].asBool();
  if (options.json) {
    PrintJson(report);
  } else {
    std::cout << path << ": " << report["status"].asString();
    if (view.status() == JsonFileStatus::kMissing) {
      std::cout << "; it would be created with the default document\n";
    } else if (OverLimit(view)) {
      std::cout << "; it is left as it is\n";
    } else if (!loaded) {
      std::cout << "; it would be replaced by the default document\n";
    } else {
      std::cout << (valid ? ", valid\n" : ", invalid\n");
    }
    for (const Json::Value& problem : report["problems"]) {
      std::cout << "  " << (problem.isMember("key") ? problem["key"].asString() + ": " : "")
                << problem["why"].asString();
      if (problem.isMember("repair"))
        std::cout << "; would be repaired to " << JsonToString(problem["repair"]);
      std::cout << '\n';
    }
  }
  return valid ? kExitOk : kExitInvalid;
}

void List(const Options& options) {
  const PolicyReport policy = pref::PolicyInForce();
  if (options.json) {
    Json::Value rows(Json::arrayValue);
    for (const FieldSpec& field : Preference::Fields()) rows.append(DescribeJson(field, policy));
    PrintJson(rows);
    return;
  }
  std::printf("%-28s %-8s %-11s %-22s %s\n", "KEY", "TYPE", "RANGE", "DEFAULT", "SUMMARY");
  for (const FieldSpec& field : Preference::Fields()) PrintDescribe(field, policy);
}

void Describe(const Options& options, const std::string& key) {
  const FieldSpec& field = KnownField(key);
  const PolicyReport policy = pref::PolicyInForce();
  if (options.json) {
    PrintJson(DescribeJson(field, policy));
  } else {
    PrintDescribe(field, policy);
  }
}

void Path(const Options& options) {
  const std::string path = Guard([&] { return PreferenceView(options.uid).path(); });
  if (options.json) {
    Json::Value result;
    result["path"] = path;
    PrintJson(result);
  } else {
    std::cout << path << '\n';
  }
}

void PrintError(bool json, const ToolError& error, const std::string& account) {
  if (json) {
    Json::Value report;
    if (!account.empty()) report["account"] = account;
    report["error"] = error.what();
    report["exit"] = error.exit();
    if (error.code() != 0) {
      report["code"] = error.code();
      report["reason"] = error.reason();
    }
    std::cerr << JsonToString(report) << '\n';
    return;
  }
  std::cerr << "orvex-pref: " << (account.empty() ? "" : account + ": ") << error.what();
  if (error.code() != 0) {
    std::cerr << " (error " << error.code();
    if (!error.reason().empty() && !error.restates_reason()) std::cerr << ": " << error.reason();
    std::cerr << ")";
  }
  std::cerr << '\n';
}

void PrintWarning(bool json, const std::string& text) {
  if (json) {
    Json::Value report;
    report["warning"] = text;
    std::cerr << JsonToString(report) << '\n';
  } else {
    std::cerr << "orvex-pref: warning: " << text << '\n';
  }
}

void WarnOfPolicyFaults(const Options& options) {
  const PolicyReport policy = pref::PolicyInForce();
  if (policy.faults.empty()) return;
  std::string first;
  for (const std::string& fault : policy.faults) first += (first.empty() ? "" : "; ") + fault;
  PrintWarning(options.json, policy.state == PolicyReport::State::kFailSafe
                                 ? "the policy " + policy.path + " cannot be used (" + first +
                                       "); 'orvex-pref policy' says why"
                                 : "the policy " + policy.path +
                                       " is in force but for what it cannot use (" + first +
                                       "); 'orvex-pref policy' says what");
}

}  // namespace tool
}  // namespace orvex
