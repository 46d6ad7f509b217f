#include "commands.h"

#include <fcntl.h>
#include <json/value.h>
#include <orvex/accounts.h>
#include <orvex/json_file.h>
#include <orvex/policy.h>
#include <orvex/preference.h>
#include <orvex/preference_watcher.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>

#include "values.h"

namespace orvex {
namespace tool {

using pref::FieldKind;
using pref::FieldSpec;
using pref::PolicyReport;
using pref::Preference;
using pref::PreferenceView;

namespace {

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

}  // namespace

// A library failure in the tool's words and exit code.
void ThrowToolError(const Error& error) {
  switch (error.code()) {
    case Error::kUserNotFound:
      throw ToolError(kExitUnknown, "no such user", error);
    case Error::kPreferenceDirFailed:
      throw ToolError(kExitFailure, "the preference directory is unavailable", error);
    case Error::kPreferenceSaveFailed:
      throw ToolError(kExitFailure, "cannot save the preferences", error);
    case Error::kPreferenceInvalidData:
      throw ToolError(kExitInvalid, "the stored document is invalid; 'check' says why", error);
    case Error::kPreferenceNoSuchField:
      throw ToolError(kExitUnknown,
                      "unknown key '" + error.reason() + "'; known keys: " + KnownKeys(), error);
    case Error::kJsonError:
      throw ToolError(kExitInvalid, "the stored document is not a JSON object", error);
    case Error::kPreferenceFieldLocked:
      throw ToolError(kExitNotPermitted, LockedText(error.reason()), error);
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

// The administrator's policy file, watched by the directory it lives in: a
// change of the policy changes every user's effective values without any
// change of their file. Where the directory is missing, or the kernel gives
// no watch, fd() is -1 and poll() skips it: the watch then hears of a new
// policy with the user's next change.
class PolicyChanges {
 public:
  PolicyChanges() {
    const std::string path = pref::PolicyInForce().path;
    const std::size_t slash = path.rfind('/');
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 &&
        inotify_add_watch(fd_, directory.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                              IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~PolicyChanges() {
    if (fd_ >= 0) close(fd_);
  }
  PolicyChanges(const PolicyChanges&) = delete;
  PolicyChanges& operator=(const PolicyChanges&) = delete;

  int fd() const { return fd_; }

  // Reads what is queued; whether any of it concerns the policy file.
  bool Take() {
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    ssize_t length;
    while ((length = read(fd_, buffer, sizeof(buffer))) > 0) {
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        changed = changed || (event->mask & IN_Q_OVERFLOW) != 0 ||
                  (event->len != 0 && name_ == event->name);
      }
    }
    return changed;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

// SIGINT and SIGTERM as a descriptor to poll, for as long as the object
// lives: the signals are blocked, so they end the watch through the loop,
// which flushes what it printed, rather than by a handler.
class TerminationSignals {
 public:
  TerminationSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &signals_, &previous_) != 0) Throw("sigprocmask");
    fd_ = signalfd(-1, &signals_, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      sigprocmask(SIG_SETMASK, &previous_, nullptr);
      errno = error;
      Throw("signalfd");
    }
  }
  ~TerminationSignals() {
    close(fd_);
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  int fd() const { return fd_; }

  // Whether a signal came, taking it: one left pending would be delivered
  // when the destructor unblocks it, and end the process after all.
  bool Take() {
    signalfd_siginfo info;
    return read(fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info));
  }

 private:
  [[noreturn]] static void Throw(const char* call) {
    throw ToolError(kExitFailure, std::string(call) + ": " + std::strerror(errno));
  }

  sigset_t signals_;
  sigset_t previous_;
  int fd_ = -1;
};

// What `field` reads as in the stored `document` under `policy`, as a
// Preference loaded from it would answer, without loading one (a load may
// write the file). `document` is an object.
Json::Value EffectiveIn(const Json::Value& document, const FieldSpec& field,
                        const PolicyReport& policy) {
  const bool locked = IsLockedBy(policy, field.key);
  const Json::Value* member =
      locked ? nullptr : document.find(field.key, field.key + std::strlen(field.key));
  bool valid = member != nullptr;
  for (const Preference::FieldValidator& accepts : Preference::kValidFields.at(field.key)) {
    valid = valid && accepts(*member);
  }
  const Json::Value value = valid    ? *member
                            : locked ? LockedValue(field, policy)
                                     : EffectiveDefault(field, policy);
  if (field.kind == FieldKind::kFlag) return Json::Value(!value.isNull() && value.asBool());
  return Json::Value(value.isNull() ? 0 : value.asInt());
}

// Every field as it reads in the object `document`; an empty one for a
// missing or foreign file, which reads as the defaults.
Json::Value EffectiveFieldsOf(const Json::Value& document) {
  const PolicyReport policy = pref::PolicyInForce();
  Json::Value fields(Json::objectValue);
  for (const FieldSpec& field : Preference::Fields()) {
    fields[field.key] = EffectiveIn(document, field, policy);
  }
  return fields;
}

// Every field of the schema with the value a reader gets now, or nullopt
// for a file that holds no JSON at this moment. The watch only looks: a
// constructor would replace such a file with the defaults, and that file is
// most often one its owner is rewriting in place (empty just after the
// truncation), so it is left alone and the write's next event read instead.
// A missing or foreign file reads as the defaults, as every reader's does,
// without the watch creating one.
std::optional<Json::Value> EffectiveValues(uid_t uid) {
  return Guard([&]() -> std::optional<Json::Value> {
    Json::Value document;
    std::string why;
    const std::string path = Preference::FilePath(uid);
    switch (ReadJsonFile(path, &document, &why)) {
      case JsonFileStatus::kNotJson:
        return std::nullopt;
      case JsonFileStatus::kReadError:
        throw ToolError(kExitFailure, path + ": " + why);
      case JsonFileStatus::kMissing:
      case JsonFileStatus::kNotRegular:
      case JsonFileStatus::kTooLarge:
        return EffectiveFieldsOf(Json::Value(Json::objectValue));
      case JsonFileStatus::kLoaded:
        break;
    }
    if (!document.isObject()) {
      throw ToolError(kExitInvalid, "the stored document is not a JSON object");
    }
    return EffectiveFieldsOf(document);
  });
}

// Prints the fields whose value differs between `before` and `after`, in
// schema order; prints nothing when none does.
void PrintChanges(const Options& options, const std::string& account, const Json::Value& before,
                  const Json::Value& after) {
  Json::Value changes(Json::objectValue);
  std::string line = account;
  for (const FieldSpec& field : Preference::Fields()) {
    const Json::Value& old_value = before[field.key];
    const Json::Value& new_value = after[field.key];
    if (old_value == new_value) continue;
    changes[field.key]["old"] = old_value;
    changes[field.key]["new"] = new_value;
    line += std::string("\t") + field.key + ": " + Plain(old_value) + " → " + Plain(new_value);
  }
  if (changes.empty()) return;
  if (options.json) {
    Json::Value event;
    event["user"] = account;
    event["uid"] = options.uid;
    event["changes"] = changes;
    std::cout << JsonToString(event) << std::endl;
  } else {
    std::cout << line << std::endl;  // a reader of a pipe sees each change at once
  }
  if (!std::cout) throw ToolError(kExitFailure, "cannot write to standard output");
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
    const Json::Value saved = Preference::Update(uid, changes, LockTimeout(options));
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
    if (IsLockedBy(policy, key)) throw ToolError(kExitNotPermitted, LockedText(key));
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
    if (options.json) {
      // "locked" is no field of the schema: it lists the locked ones, and is
      // there only when the policy locks any.
      if (!locked.empty()) fields["locked"] = locked;
      PrintJson(fields);
      return;
    }
    for (const FieldSpec& field : Preference::Fields()) {
      if (!fields.isMember(field.key)) continue;
      std::cout << field.key << " = " << Plain(fields[field.key]) << '\n';
    }
    for (const Json::Value& key : locked) {
      std::cout << "# " << key.asString() << " is locked by the policy\n";
    }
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
    // schema that would otherwise keep the document invalid.
    Guard([&] { Preference::Reset(options.uid, LockTimeout(options)); });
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
  const Json::Value report = CheckReport(view);
  const std::string& path = view.path();
  const bool loaded = report["status"].asString() == "loaded";
  const bool valid = report["valid"].asBool();
  if (options.json) {
    PrintJson(report);
  } else {
    std::cout << path << ": " << report["status"].asString();
    if (!loaded) {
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

void Watch(const Options& options, const std::string& account) {
  // First, so that a signal sent once the watch has begun ends it cleanly.
  TerminationSignals signals;
  const std::string name = account.empty() ? AccountLabel(options.uid) : account;
  pref::PreferenceWatcher watcher;
  Guard([&] { watcher.Watch(options.uid); });
  PolicyChanges policy;
  // Read after the watch is in place: a change made in between is then both
  // in these values and reported, and never lost.
  // A file that holds no JSON at this moment reads as the defaults, as it
  // does for every reader; it is not replaced.
  Json::Value values =
      EffectiveValues(options.uid).value_or(EffectiveFieldsOf(Json::Value(Json::objectValue)));
  pollfd ready[3] = {
      {watcher.fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}, {policy.fd(), POLLIN, 0}};
  for (;;) {
    if (poll(ready, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw ToolError(kExitFailure, std::string("poll: ") + std::strerror(errno));
    }
    if ((ready[0].revents & (POLLERR | POLLNVAL)) != 0) {
      throw ToolError(kExitFailure, "the watch of the preferences failed");
    }
    const bool policy_changed = (ready[2].revents & POLLIN) != 0 && policy.Take();
    if ((ready[0].revents & POLLIN) != 0 || policy_changed) {
      const std::vector<unsigned int> changed = watcher.ReadChanges();
      if (policy_changed ||
          std::find(changed.begin(), changed.end(), options.uid) != changed.end()) {
        // A file that cannot be read now (unreadable, a document that is no
        // object, an account being moved) is said on stderr, and the watch
        // goes on: the next readable change is compared with the last values.
        std::optional<Json::Value> now;
        try {
          now = EffectiveValues(options.uid);
        } catch (const ToolError& error) {
          PrintError(options.json, error);
        }
        if (now) {
          PrintChanges(options, name, values, *now);
          values = std::move(*now);
        }
      }
    }
    if ((ready[1].revents & POLLIN) != 0 && signals.Take()) break;
  }
  std::cout.flush();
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
    if (!error.reason().empty()) std::cerr << ": " << error.reason();
    std::cerr << ")";
  }
  std::cerr << '\n';
}

void PrintBashCompletion() {
  std::string keys;
  for (const FieldSpec& field : Preference::Fields()) keys += std::string(field.key) + " ";
  std::cout
      << "# bash completion for orvex-pref, generated from the preference schema\n"
         "_orvex_pref() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} verb= i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
         "      show|get|set|reset|apply|check|list|describe|path|policy|watch|dump|load) "
         "verb=${COMP_WORDS[i]}; break;;\n"
         "    esac\n"
         "  done\n"
         "  local keys=\""
      << keys
      << "\"\n"
         "  case $verb in\n"
         "    '') COMPREPLY=($(compgen -W \"show get set reset apply check list describe path "
         "policy watch dump load "
         "--user --uid --json --all-users --quiet --help --version\" -- \"$cur\"));;\n"
         "    get|describe) COMPREPLY=($(compgen -W \"$keys\" -- \"$cur\"));;\n"
         "    reset) COMPREPLY=($(compgen -W \"$keys --all\" -- \"$cur\"));;\n"
         "    set) compopt -o nospace; COMPREPLY=($(compgen -S = -W \"$keys\" -- \"$cur\"));;\n"
         "    apply|check|load) COMPREPLY=($(compgen -f -- \"$cur\"));;\n"
         "    policy) COMPREPLY=($(compgen -f -W --check -- \"$cur\"));;\n"
         "  esac\n"
         "}\n"
         "complete -F _orvex_pref orvex-pref\n";
}

}  // namespace tool
}  // namespace orvex
