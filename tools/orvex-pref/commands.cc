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
#include <cstdlib>
#include <cstring>

#include "output.h"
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
  std::string text = key + " is locked by the policy in " + policy.path;
  if (pref::PolicyLocks(policy, key)) text += " at " + JsonToString(pref::LockedValue(policy, key));
  return text;
}

ToolError LockedError(const Json::Value& changes, const Error& cause) {
  const PolicyReport policy = pref::PolicyInForce();
  const std::string key = pref::LockedConflict(policy, changes);
  if (!key.empty()) return ToolError::Restating(kExitNotPermitted, LockedText(key), cause);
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
  if (directory.empty()) {
    // The platform answers the caller's own question the same way whether
    // it has made no directory or refuses one that others may write.
    return ToolError(kExitFailure,
                     "the platform has no usable preference directory for " + account +
                         " (none made yet, or one that others may write); the platform makes "
                         "it, or root does: ask an administrator",
                     cause);
  }
  // Whether the directory is one the library trusts is the library's test.
  const Directory opened(directory, &uid);
  if (opened.error() == ENOENT) {
    return ToolError(kExitFailure,
                     "the platform has made no preference directory for " + account + " (" +
                         directory +
                         ") yet; the platform makes it, or root does: ask an "
                         "administrator",
                     cause);
  }
  struct stat st = {};
  if ((opened.error() == EPERM || opened.error() == ENOTDIR) &&
      lstat(directory.c_str(), &st) == 0) {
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

namespace {

// "unknown key 'max_histroy_num' (did you mean max_history_num?); known
// keys: ...".
std::string UnknownKeyText(const std::string& key) {
  const std::string near = NearestField(key);
  return "unknown key '" + key + "'" + (near.empty() ? "" : " (did you mean " + near + "?)") +
         "; known keys: " + KnownKeys();
}

}  // namespace

ToolError InWords(const ToolError& error, const Options& options) {
  if (error.code() != Error::kPreferenceDirFailed) return error;
  return DirectoryUnavailable(options.uid, Error(Error::kPreferenceDirFailed, error.reason()));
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
      throw ToolError(kExitUnknown, UnknownKeyText(error.reason()), error);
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

const FieldSpec& KnownField(const std::string& key) {
  const FieldSpec* field = pref::FindField(key);
  if (field == nullptr) throw ToolError(kExitUnknown, UnknownKeyText(key));
  return *field;
}

namespace {

void PrintJson(const Json::Value& value) { Out(JsonLine(value) + '\n'); }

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

void PrintFields(const Options& options, const Json::Value& fields) {
  if (options.json) {
    PrintJson(fields);
  } else {
    for (const std::string& key : fields.getMemberNames()) {
      Out(Escaped(key) + " = " + PlainValue(fields[key]) + '\n');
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
  row["default"] = pref::PolicyDefault(policy, field.key);
  if (policy.defaults.isMember(field.key)) row["schema_default"] = CompiledDefault(field);
  if (pref::PolicyLocks(policy, field.key)) {
    row["locked"] = true;
    row["locked_value"] = pref::LockedValue(policy, field.key);
  }
  row["summary"] = field.summary;
  return row;
}

// `text` padded with spaces to `width` bytes, as a column of a table.
std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// One row of the schema's table, in columns.
void PrintRow(const std::string& key, const std::string& type, const std::string& range,
              const std::string& default_text, const std::string& summary) {
  Out(Padded(key, 28) + ' ' + Padded(type, 8) + ' ' + Padded(range, 11) + ' ' +
      Padded(default_text, 22) + ' ' + summary + '\n');
}

void PrintDescribe(const FieldSpec& field, const PolicyReport& policy) {
  PrintRow(field.key, TypeName(field), RangeText(field), EffectiveDefaultText(field, policy),
           field.summary);
}

}  // namespace

void ResolveUser(const std::string& user_name, bool named, long long uid_option, Options* options) {
  uid_t uid = getuid();
  if (uid_option >= 0) {
    if (uid_option > static_cast<long long>(UINT32_MAX) - 1) {
      throw ToolError(kExitUsage, "--uid " + std::to_string(uid_option) + " is out of range");
    }
    uid = static_cast<uid_t>(uid_option);
  } else if (named) {
    try {
      uid = pref::AccountUid(user_name);
    } catch (const Error&) {
      throw ToolError(kExitUnknown, "no such user '" + user_name + "'");
    }
  }
  const std::string uid_text = "uid " + std::to_string(uid);
  // The library runs with the caller's rights (main() refuses set-id runs),
  // which root alone may point at somebody else's preferences.
  if (uid != getuid() && getuid() != 0) {
    throw ToolError(kExitNotPermitted, "only root may act for another user (asked for " +
                                           (named ? user_name + ", " : "") + uid_text + ")");
  }
  options->uid = uid;
  if (named) {
    options->account = user_name;
    return;
  }
  try {
    options->account = pref::AccountName(uid);
  } catch (const Error& error) {
    throw ToolError::Restating(
        kExitUnknown,
        uid_option >= 0 ? uid_text + " is no account of the platform"
                        : "the calling account, " + uid_text + ", is no account of the platform",
        error);
  }
}

std::string AccountLabel(uid_t uid) {
  try {
    return pref::AccountName(uid);
  } catch (const Error&) {
    return "uid " + std::to_string(uid);
  }
}

std::string PlainValue(const Json::Value& value) {
  return Escaped(value.isString() ? value.asString() : JsonToString(value));
}

Json::Value ReadsAs(const PreferenceView& view, const FieldSpec& field) {
  if (field.kind == FieldKind::kFlag) return Json::Value(view.Get<bool>(field.key));
  return Json::Value(view.Get<int>(field.key));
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
      // What the field reads as: a flag without a value reads as false.
      result[key] = pref::CanonicalValue(KnownField(key), saved[key]);
    }
    return result;
  });
}

Json::Value ParseAssignments(const std::vector<std::string>& assignments) {
  Json::Value changes(Json::objectValue);
  Json::Value reasons;  // key -> what ParseValue said of its value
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
    reasons[key] = why;
  }
  // Judged as Update judges them, before any account is read: a change of a
  // locked field is refused before any value is looked at, by Update itself
  // (1108), so that it is said with the library's words.
  if (!pref::LockedConflict(pref::PolicyInForce(), changes).empty()) return changes;
  for (const std::string& key : changes.getMemberNames()) {
    if (!Preference::IsValidValue(key, changes[key])) {
      throw ToolError(kExitInvalid, reasons[key].asString());
    }
  }
  return changes;
}

Json::Value ResetChanges(const std::vector<std::string>& keys) {
  // A locked field has nothing to reset: it reads as the policy's value, and
  // the file keeps the user's own one for when the lock is lifted.
  const PolicyReport policy = pref::PolicyInForce();
  Json::Value changes(Json::objectValue);
  for (const std::string& key : keys) {
    KnownField(key);
    if (pref::PolicyLocks(policy, key)) {
      throw ToolError(kExitNotPermitted, LockedText(key) + "; nothing to reset");
    }
    changes[key] = pref::PolicyDefault(policy, key);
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

Json::Value ReadJsonInput(const std::string& source) {
  const bool from_stdin = source == "-";
  const int fd = from_stdin ? STDIN_FILENO : open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ToolError(kExitFailure,
                    source + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno)));
  }
  Json::Value document;
  std::string error;
  const JsonFileStatus status = ReadJsonDescriptor(fd, &document, &error);
  if (!from_stdin) close(fd);
  const std::string name = InputName(source);
  if (status == JsonFileStatus::kReadError) throw ToolError(kExitFailure, name + ": " + error);
  if (status != JsonFileStatus::kLoaded) {
    throw ToolError(kExitInvalid, name + " is not JSON: " + error);
  }
  return document;
}

Json::Value EffectiveFields(const PreferenceView& view, bool changed_only) {
  // The effective defaults are the view's: the policy's over the schema's,
  // each read as the field reads it (a flag without one as false).
  const Json::Value defaults = changed_only ? view.Defaults() : Json::Value();
  Json::Value fields(Json::objectValue);
  for (const FieldSpec& field : Preference::Fields()) {
    Json::Value value = ReadsAs(view, field);
    if (changed_only &&
        value == pref::CanonicalValue(field, defaults.get(field.key, Json::Value())))
      continue;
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
      Out(std::string(field.key) + " = " + PlainValue(fields[field.key]) + '\n');
    }
    for (const Json::Value& key : locked) Out("# " + key.asString() + " is locked by the policy\n");
    if (!over_limit.empty()) Out("# " + Escaped(view.path()) + ": " + Escaped(over_limit) + '\n');
    for (const std::string& key : document.getMemberNames()) {
      if (pref::FindField(key) == nullptr) {
        Out("# '" + Escaped(key) + "' = " + Escaped(JsonToString(document[key])) +
            " is not a field of the schema\n");
      }
    }
  });
}

void Get(const Options& options, const std::string& key) {
  const FieldSpec& field = KnownField(key);
  Guard([&] {
    const PreferenceView view(options.uid);
    const Json::Value value = ReadsAs(view, field);
    const bool locked = view.IsLocked(key);
    if (options.json) {
      Json::Value result;
      result["key"] = key;
      result["value"] = value;
      if (locked) result["locked"] = true;
      PrintJson(result);
    } else {
      Out(PlainValue(value) + '\n');
      // The mark goes to stderr, so that a script still reads the bare value.
      if (locked) Err("orvex-pref: " + key + " is locked by the policy\n");
    }
  });
}

void Set(const Options& options, const std::vector<std::string>& assignments) {
  UpdateAndPrint(options, ParseAssignments(assignments));
}

void Reset(const Options& options, const std::vector<std::string>& keys, bool all) {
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
  for (const std::string& key : changes.getMemberNames()) KnownField(key);
  // Judged as Update judges them: a change of a locked field is Update's to
  // refuse (1108) before any value is looked at.
  const bool locked = !pref::LockedConflict(pref::PolicyInForce(), changes).empty();
  for (const std::string& key : changes.getMemberNames()) {
    if (!locked && !Preference::IsValidValue(key, changes[key])) {
      throw ToolError(kExitInvalid, "invalid value for " + key + ": " +
                                        WhyInvalid(KnownField(key), changes[key]));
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
    const FieldSpec* field = pref::FindField(key);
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
  // No file is the state of every new account: it reads as the default
  // document, and nothing is wrong with it.
  report["valid"] = (view.status() == JsonFileStatus::kLoaded && report["problems"].empty()) ||
                    view.status() == JsonFileStatus::kMissing;
  return report;
}

namespace {

// What standard input holds, as far as a preference file may go and one
// byte past it, in a file of the caller's own that lives as long as the
// object: the store's reader then judges those bytes as it judges a file.
class StandardInputCopy {
 public:
  StandardInputCopy() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/orvex-pref.XXXXXX";
    const int fd = mkostemp(path_.data(), O_CLOEXEC);
    if (fd < 0) {
      path_.clear();
      throw ToolError(kExitFailure, std::string("cannot copy standard input to check it: ") +
                                        std::strerror(errno));
    }
    std::string bytes;
    char buffer[4096];
    const size_t most = static_cast<size_t>(pref::kMaxPreferenceFileSize) + 1;
    while (bytes.size() < most) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        close(fd);
        throw ToolError(kExitFailure, std::string("standard input: ") + std::strerror(error));
      }
      if (n == 0) break;
      bytes.append(buffer, std::min(static_cast<size_t>(n), most - bytes.size()));
    }
    const bool written =
        write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const int error = errno;
    if (close(fd) != 0 || !written) {
      throw ToolError(kExitFailure, std::string("cannot copy standard input to check it: ") +
                                        std::strerror(written ? errno : error));
    }
  }
  ~StandardInputCopy() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  StandardInputCopy(const StandardInputCopy&) = delete;
  StandardInputCopy& operator=(const StandardInputCopy&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

PreferenceView ViewToCheck(const Options& options, const std::string& file) {
  if (file.empty()) return Guard([&] { return PreferenceView(options.uid); });
  if (file != "-") return PreferenceView::OfFile(file);
  const StandardInputCopy copy;
  return PreferenceView::OfFile(copy.path());
}

}  // namespace

int Check(const Options& options, const std::string& file) {
  const PreferenceView view = ViewToCheck(options, file);
  // A FILE that is not there is the caller's mistake, as for apply: no
  // document is to be checked, and nothing would replace it.
  if (!file.empty() && view.status() == JsonFileStatus::kMissing) {
    throw ToolError(kExitFailure, file + ": no such file");
  }
  Json::Value report = CheckReport(view);
  if (file == "-") report["path"] = InputName(file);
  const std::string path = report["path"].asString();
  const bool loaded = report["status"].asString() == "loaded";
  const bool valid = report["valid"].asBool();
  if (options.json) {
    PrintJson(report);
  } else {
    std::string text = Escaped(path) + ": " + report["status"].asString();
    if (view.status() == JsonFileStatus::kMissing) {
      text += "; it would be created with the default document\n";
    } else if (OverLimit(view)) {
      text += "; it is left as it is\n";
    } else if (!loaded) {
      text += "; it would be replaced by the default document\n";
    } else {
      text += valid ? ", valid\n" : ", invalid\n";
    }
    for (const Json::Value& problem : report["problems"]) {
      text += "  " + ProblemText(problem) + '\n';
    }
    Out(text);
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
  PrintRow("KEY", "TYPE", "RANGE", "DEFAULT", "SUMMARY");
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
    Out(Escaped(path) + '\n');
  }
}

std::string ProblemText(const Json::Value& problem) {
  std::string text;
  if (problem.isMember("key")) text += problem["key"].asString() + ": ";
  text += problem["why"].asString();
  if (problem.isMember("repair"))
    text += "; would be repaired to " + JsonToString(problem["repair"]);
  return Escaped(text);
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
    Err(JsonLine(report) + '\n');
    return;
  }
  // A message quotes what users wrote (keys, names, paths, the library's
  // reasons): it is one line, escaped whole.
  std::string line = account.empty() ? "" : account + ": ";
  line += error.what();
  if (error.code() != 0) {
    line += " (error " + std::to_string(error.code());
    if (!error.reason().empty() && !error.restates_reason()) line += ": " + error.reason();
    line += ")";
  }
  Err("orvex-pref: " + Escaped(line) + '\n');
}

void PrintWarning(bool json, const std::string& text) {
  if (json) {
    Json::Value report;
    report["warning"] = text;
    Err(JsonLine(report) + '\n');
  } else {
    Err("orvex-pref: warning: " + Escaped(text) + '\n');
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
