#include "admin.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <orvex/json_file.h>
#include <orvex/policy.h>
#include <orvex/preference.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "progress.h"
#include "values.h"

namespace orvex {
namespace tool {

using pref::FieldKind;
using pref::FieldSpec;
using pref::Preference;

namespace {

constexpr char kDefaultPreferenceRoot[] = "/var/lib/qelo/preference";
constexpr char kFileName[] = "Orvex";

// Accounts are visited in batches of at most this many, in name order: the
// results of one batch are printed before the one after the next starts, so
// that what is held in memory does not grow with the number of accounts.
// The first batch is small, since nothing overlaps its lookups.
constexpr size_t kBatch = 2048;
constexpr size_t kFirstBatch = 64;

// Lookups run on this many threads: every lookup takes the process-wide SDK
// lock, for which more threads would only queue.
constexpr size_t kLookupThreads = 3;

struct Account {
  std::string name;
  uid_t uid = 0;
  std::string path;  // of the preference file
  dev_t device = 0;  // of the directory, as the scan found it
  ino_t inode = 0;
};

// What became of one entry: a result to print, a note, or a failure.
struct Outcome {
  std::optional<Json::Value> result;
  std::string text;    // the result as printed, rendered by Printer::Render
  int exit = kExitOk;  // of a result that is itself a finding (check)
  std::string note;    // an entry that is no account, skipped
  std::optional<ToolError> failure;
};

std::string PreferenceRoot() {
  const char* root = secure_getenv("QELO_PREFERENCE_ROOT");
  std::string path = root != nullptr && *root != '\0' ? root : kDefaultPreferenceRoot;
  if (path.back() != '/') path += '/';
  return path;
}

// The account of the preference file `path` (".../<name>/Orvex").
std::string NameOfFile(const std::string& path) {
  const size_t end = path.find_last_of('/');
  const size_t begin = end == std::string::npos ? end : path.find_last_of('/', end - 1);
  if (end == std::string::npos || begin == std::string::npos) return path;
  return path.substr(begin + 1, end - begin - 1);
}

bool IsRoot() { return getuid() == 0; }

// What names the account `uid` in a report where the platform gave no
// directory to take its name from: its name in the system user database,
// else the uid.
std::string LabelOf(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

// Runs `work(i)` for every i below `count` on a few threads.
void ParallelFor(size_t count, const std::function<void(size_t)>& work, size_t most = 8) {
  const size_t threads =
      std::min<size_t>(count, std::clamp<size_t>(std::thread::hardware_concurrency(), 1, most));
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
  for (std::thread& thread : pool) thread.join();
}

// Runs `act`, turning whatever it throws into the entry's failure.
Outcome Attempt(const std::function<Outcome()>& act) {
  try {
    try {
      return act();
    } catch (const Error& error) {
      ThrowToolError(error);
    } catch (const Json::Exception& error) {
      throw ToolError(kExitInvalid,
                      std::string("the stored document is not a JSON object: ") + error.what());
    }
  } catch (const ToolError& error) {
    Outcome outcome;
    outcome.failure = error;
    return outcome;
  } catch (const std::exception& error) {
    Outcome outcome;
    outcome.failure = ToolError(kExitFailure, error.what());
    return outcome;
  }
}

// The accounts of the preference root, one directory entry at a time.
class RootScan {
 public:
  // Opens the root and reads its names; a root that is not there holds no
  // account. Throws ToolError kExitFailure when it cannot be read.
  RootScan() : root_(PreferenceRoot()) {
    fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) return;
    if (fd_ < 0) throw ToolError(kExitFailure, root_ + ": " + std::strerror(errno));
    DIR* dir = fdopendir(dup(fd_));
    if (dir == nullptr) throw ToolError(kExitFailure, root_ + ": " + std::strerror(errno));
    std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, closedir);
    std::thread first_lookup;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      names_.push_back(name);
      // The platform's first lookup costs the most (the stand-in reads its
      // whole passwd file): made for the first entry while the rest of the
      // root is read, it costs nothing later. It is the lookup Confirm
      // makes for that entry anyway.
      if (!first_lookup.joinable()) first_lookup = std::thread([this, name] { LookUp(name); });
    }
    std::sort(names_.begin(), names_.end());
    if (first_lookup.joinable()) first_lookup.join();
  }
  ~RootScan() {
    if (fd_ >= 0) close(fd_);
  }
  RootScan(const RootScan&) = delete;
  RootScan& operator=(const RootScan&) = delete;

  const std::vector<std::string>& names() const { return names_; }

  // Whether the entry `name` is an account's directory, found as admin.h
  // says, in two steps: Inspect looks at the entry itself; Confirm asks the
  // platform whose it is, and runs on kLookupThreads threads. Whether the
  // directory holds a preference file is for the caller to see. Otherwise
  // false, with `*outcome` holding the note or the failure to report, or
  // nothing for an entry that is gone or a directory without a preference
  // file, which "all" does not hold.
  bool Inspect(const std::string& name, Account* account, Outcome* outcome) const {
    struct stat st;
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // gone
    if (!S_ISDIR(st.st_mode)) {
      outcome->note = "skipped: not a directory (a link is never followed)";
      return false;
    }
    account->name = name;
    account->uid = st.st_uid;
    account->device = st.st_dev;
    account->inode = st.st_ino;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      outcome->failure = ToolError(
          kExitFailure, "skipped: the directory is writable by group or others, so it is not read");
      return Unless(name, outcome);
    }
    return true;
  }

  bool Confirm(Account* account, Outcome* outcome) const {
    try {
      account->path = Preference::FilePath(account->uid);
    } catch (const Error& error) {
      if (error.code() == Error::kUserNotFound) {
        outcome->note =
            "skipped: its owner, uid " + std::to_string(account->uid) + ", is no account";
      } else {
        outcome->failure =
            ToolError(kExitFailure, "skipped: the directory fails the platform's checks", error);
      }
      return Unless(account->name, outcome);
    }
    if (account->path != root_ + account->name + "/" + kFileName && !SameDirectory(*account)) {
      outcome->note = "skipped: the account of its owner, uid " + std::to_string(account->uid) +
                      ", has its preferences elsewhere";
      return Unless(account->name, outcome);
    }
    return true;
  }

 private:
  void LookUp(const std::string& name) const {
    Account account;
    Outcome ignored;
    if (Inspect(name, &account, &ignored)) Confirm(&account, &ignored);
  }

  // False, and what `*outcome` holds is reported only when the directory
  // `name` holds a preference file. The file is looked for only here, so
  // that an account's directory costs no stat more than its read.
  bool Unless(const std::string& name, Outcome* outcome) const {
    struct stat file;
    const std::string file_name = name + "/" + kFileName;
    if (fstatat(fd_, file_name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) *outcome = Outcome();
    return false;
  }

  // Whether the platform's directory for the account is the entry itself,
  // named another way.
  static bool SameDirectory(const Account& account) {
    struct stat other;
    const std::string dir = account.path.substr(0, account.path.find_last_of('/'));
    return lstat(dir.c_str(), &other) == 0 && S_ISDIR(other.st_mode) &&
           other.st_dev == account.device && other.st_ino == account.inode;
  }

  std::string root_;
  int fd_ = -1;
  std::vector<std::string> names_;
};

// Prints the outcomes in order: one JSON object keyed by account name, whose
// text is what JsonToString of the whole object would give, or one line per
// account. Failures and notes go to stderr.
class Printer {
 public:
  using PlainText = std::function<std::string(const Json::Value&)>;

  // `plain` is null where the output is always JSON (dump). A `silent`
  // printer reports only failures and progress (load).
  Printer(const Options& options, PlainText plain, size_t total, bool silent = false)
      : options_(options),
        silent_(silent),
        json_(!silent && (options.json || !plain)),
        plain_(std::move(plain)),
        progress_(total, !options.quiet) {
    if (json_) std::cout << '{';
  }
  ~Printer() = default;

  void Print(const std::string& name, const Outcome& outcome) {
    ++done_;
    if (outcome.failure || !outcome.note.empty()) {
      progress_.Clear();
      std::cout.flush();
      if (outcome.failure) {
        PrintError(options_.json, *outcome.failure, name);
        worst_ = std::max<int>(worst_, outcome.failure->exit());
      } else {
        PrintNote(name, outcome.note);
      }
    }
    if (outcome.result) worst_ = std::max(worst_, outcome.exit);
    if (outcome.result && !silent_) {
      // A line of results on the terminal that shows the progress line too
      // must not land behind it.
      if (stdout_is_terminal_) progress_.Clear();
      if (json_ && !first_) std::cout << ',';
      first_ = false;
      std::cout << (outcome.text.empty() ? Rendered(name, *outcome.result) : outcome.text);
    }
    progress_.Advance(done_);
  }

  // Renders the result of `*outcome` as Print will print it, so that the
  // work of rendering is done on the threads that made the results. May be
  // called from any thread.
  void Render(const std::string& name, Outcome* outcome) const {
    if (!outcome->result || silent_) return;
    outcome->text = Rendered(name, *outcome->result);
    outcome->result = Json::Value();  // its text is all that is needed now
  }

  // Ends the output; returns the highest exit code seen.
  int Finish() {
    progress_.Clear();
    if (json_) std::cout << "}\n";
    std::cout.flush();
    return worst_;
  }

 private:
  std::string Rendered(const std::string& name, const Json::Value& result) const {
    if (json_) return JsonToString(Json::Value(name)) + ':' + JsonToString(result);
    const std::string fields = plain_(result);
    return name + (fields.empty() ? "" : "\t") + fields + '\n';
  }

  void PrintNote(const std::string& name, const std::string& note) const {
    if (options_.json) {
      Json::Value report;
      report["account"] = name;
      report["note"] = note;
      std::cerr << JsonToString(report) << '\n';
    } else {
      std::cerr << "orvex-pref: " << name << ": " << note << '\n';
    }
  }

  const Options& options_;
  const bool stdout_is_terminal_ = isatty(STDOUT_FILENO) == 1;
  bool silent_;
  bool json_;
  PlainText plain_;
  Progress progress_;
  size_t done_ = 0;
  bool first_ = true;
  int worst_ = kExitOk;
};

using Action = std::function<Outcome(const Account&)>;

// The entries of the root from `start` on, at most `size` of them, found to
// be accounts or not.
struct Batch {
  size_t start = 0;
  size_t count = 0;
  std::vector<Account> accounts;
  std::vector<Outcome> outcomes;
  std::vector<char> found;

  void Find(const RootScan& scan, size_t first, size_t size) {
    start = first;
    count = std::min(size, scan.names().size() - std::min(start, scan.names().size()));
    accounts.assign(count, Account());
    outcomes.assign(count, Outcome());
    found.assign(count, 0);
    ParallelFor(count, [&](size_t i) {
      found[i] = scan.Inspect(scan.names()[start + i], &accounts[i], &outcomes[i]);
    });
    ParallelFor(
        count,
        [&](size_t i) {
          if (found[i]) found[i] = scan.Confirm(&accounts[i], &outcomes[i]);
        },
        kLookupThreads);
  }
};

// Runs `act` for every account (for root) or for the caller's own (for
// anybody else), and prints the outcomes. Returns the exit code.
int ForEachAccount(const Options& options, const Printer::PlainText& plain, const Action& act) {
  if (!IsRoot()) {
    Account self;
    self.uid = getuid();
    const Outcome found = Attempt([&] {
      self.path = Preference::FilePath(self.uid);
      return Outcome();
    });
    self.name = NameOfFile(self.path);
    struct stat st;
    const bool has_file = !found.failure && lstat(self.path.c_str(), &st) == 0;
    Printer printer(options, plain, has_file ? 1 : 0);
    if (found.failure) printer.Print(LabelOf(self.uid), found);
    if (has_file) printer.Print(self.name, Attempt([&] { return act(self); }));
    return printer.Finish();
  }
  const RootScan scan;
  const std::vector<std::string>& names = scan.names();
  Printer printer(options, plain, names.size());
  // Batch k is acted on while batch k + 1 is found: the lookups, on threads
  // of their own, overlap the work on the accounts.
  Batch current, next;
  current.Find(scan, 0, kFirstBatch);
  while (current.count > 0) {
    const size_t end = current.start + current.count;
    next.count = 0;
    std::thread finder;
    if (end < names.size()) finder = std::thread([&] { next.Find(scan, end, kBatch); });
    ParallelFor(current.count, [&](size_t i) {
      if (current.found[i]) {
        current.outcomes[i] = Attempt([&] { return act(current.accounts[i]); });
        printer.Render(current.accounts[i].name, &current.outcomes[i]);
      }
    });
    for (size_t i = 0; i < current.count; ++i) {
      printer.Print(names[current.start + i], current.outcomes[i]);
    }
    if (finder.joinable()) finder.join();
    std::swap(current, next);
  }
  return printer.Finish();
}

// `act` for an account that has a preference file; nothing for one without,
// which "all" does not hold (reading it would create one).
Action WithFile(Action act) {
  return [act = std::move(act)](const Account& account) {
    struct stat st;
    if (lstat(account.path.c_str(), &st) != 0 && errno == ENOENT) return Outcome();
    return act(account);
  };
}

Outcome ResultOf(Json::Value result, int exit = kExitOk) {
  Outcome outcome;
  outcome.result = std::move(result);
  outcome.exit = exit;
  return outcome;
}

std::string PlainValue(const Json::Value& value) {
  return value.isString() ? value.asString() : JsonToString(value);
}

// "key=value\tkey=value", in the order of the schema's table.
std::string PlainFields(const Json::Value& fields) {
  std::string line;
  for (const FieldSpec& field : Preference::Fields()) {
    if (!fields.isMember(field.key)) continue;
    if (!line.empty()) line += '\t';
    line += std::string(field.key) + "=" + PlainValue(fields[field.key]);
  }
  return line;
}

std::string PlainCheck(const Json::Value& report) {
  const std::string status = report["status"].asString();
  if (status != "loaded") return status + "; it would be replaced by the default document";
  std::string line = report["valid"].asBool() ? "valid" : "invalid";
  for (const Json::Value& problem : report["problems"]) {
    line += '\t';
    if (problem.isMember("key")) line += problem["key"].asString() + ": ";
    line += problem["why"].asString();
    if (problem.isMember("repair"))
      line += "; would be repaired to " + JsonToString(problem["repair"]);
  }
  return line;
}

bool FieldAccepts(const FieldSpec& field, const Json::Value& value) {
  for (const auto& accepts : Preference::kValidFields.at(field.key)) {
    if (!accepts(value)) return false;
  }
  return true;
}

// The stored document of the file `path` as the library makes it on a read:
// each invalid field of the schema repaired to its default (null for one
// without), the empty key to null, every other key kept. A file that is no
// JSON object is what the library would replace with the default document.
// Nothing when the file is gone.
std::optional<Json::Value> StoredDocument(const std::string& path) {
  // The repairs take the policy's defaults, as the library's do: the policy
  // in force when the run began, for every account alike.
  static const pref::PolicyReport policy = pref::PolicyInForce();
  Json::Value document;
  std::string error;
  switch (ReadJsonFile(path, &document, &error)) {
    case JsonFileStatus::kMissing:
      return std::nullopt;
    case JsonFileStatus::kReadError:
      throw ToolError(kExitFailure, path + ": " + error);
    case JsonFileStatus::kLoaded:
      if (document.isObject()) break;
      [[fallthrough]];
    default: {
      Json::Value defaults = Preference::DefaultPreference();
      for (const std::string& key : policy.defaults.getMemberNames())
        defaults[key] = policy.defaults[key];
      return defaults;
    }
  }
  for (const FieldSpec& field : Preference::Fields()) {
    if (document.isMember(field.key) && !FieldAccepts(field, document[field.key])) {
      document[field.key] = EffectiveDefault(field, policy);
    }
  }
  if (document.isMember("")) document[""] = Json::Value();
  return document;
}

Outcome DumpOne(const Account& account) {
  std::optional<Json::Value> document = StoredDocument(account.path);
  if (!document) return Outcome();
  return ResultOf(std::move(*document));
}

// Why `document` cannot be stored for an account, or "" when it can.
std::string WhyNotStorable(const Json::Value& document) {
  if (!document.isObject()) return "the document is not a JSON object";
  for (const FieldSpec& field : Preference::Fields()) {
    const Json::Value* member = document.find(field.key, field.key + std::strlen(field.key));
    if (member != nullptr && !FieldAccepts(field, *member)) {
      return std::string(field.key) + ": " + WhyInvalid(field, *member);
    }
  }
  return "";
}

// Reads what `source` names (a file, or - for standard input) as the reader
// of the library reads a file: at most one byte past its limit.
std::string ReadSource(const std::string& source, const std::string& name) {
  const bool from_stdin = source == "-";
  const int fd = from_stdin ? STDIN_FILENO : open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ToolError(kExitFailure,
                    source + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno)));
  }
  std::string bytes;
  const size_t limit = static_cast<size_t>(kMaxJsonFileSize) + 1;
  int failure = 0;
  while (bytes.size() < limit) {
    char buffer[65536];
    const ssize_t n = read(fd, buffer, std::min(sizeof(buffer), limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (!from_stdin) close(fd);
  if (failure != 0) throw ToolError(kExitFailure, name + ": " + std::strerror(failure));
  return bytes;
}

// The position of the first key that an object holds twice, as
// "line 3, column 5: the key \"alice\" is given twice", or "" when there is
// none. REQUIRES: `bytes` is one document the library's reader accepted.
std::string FirstDuplicateKey(const std::string& bytes) {
  const size_t skip = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = kMaxJsonDepth + 8;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value ignored;
  std::string errors;
  const char* begin = bytes.data() + skip;
  if (reader->parse(begin, bytes.data() + bytes.size(), &ignored, &errors)) return "";
  // jsoncpp says "* Line 3, Column 5\n  Duplicate key: 'alice'\n".
  int line = 0, column = 0;
  char key[256] = "";
  if (std::sscanf(errors.c_str(), "* Line %d, Column %d\n  Duplicate key: '%255[^\n]", &line,
                  &column, key) != 3) {
    return "";
  }
  std::string name = key;
  if (!name.empty() && name.back() == '\'') name.pop_back();
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": the key " +
         JsonToString(Json::Value(name)) + " is given twice";
}

// The uids of the account names, from the system user database; a name
// without an account is absent. Many names are looked up in one pass over
// the database, and only those it did not list one by one (a directory
// service may not list its accounts).
std::unordered_map<std::string, uid_t> LookUpAccounts(const std::vector<std::string>& names) {
  std::unordered_map<std::string, uid_t> uids;
  constexpr size_t kOneByOne = 16;
  if (names.size() > kOneByOne) {
    std::unordered_map<std::string, bool> wanted;
    for (const std::string& name : names) wanted.emplace(name, true);
    setpwent();
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    while (getpwent_r(&pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      if (wanted.count(found->pw_name) != 0) uids.emplace(found->pw_name, found->pw_uid);
    }
    endpwent();
  }
  for (const std::string& name : names) {
    if (uids.count(name) != 0) continue;
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
      uids.emplace(name, found->pw_uid);
    }
  }
  return uids;
}

}  // namespace

int AllUsers(const Options& options, const AllUsersRequest& request) {
  using Verb = AllUsersRequest::Verb;
  // Whatever can be wrong with the command line is found before any account
  // is read.
  Json::Value changes;
  const FieldSpec* get_field = nullptr;
  if (request.verb == Verb::kGet) {
    get_field = FindField(request.key);
    if (get_field == nullptr) {
      throw ToolError(kExitUnknown,
                      "unknown key '" + request.key + "'; known keys: " + KnownKeys());
    }
  }
  if (request.verb == Verb::kSet) changes = ParseAssignments(request.args);
  if (request.verb == Verb::kReset) {
    if (request.reset_all == !request.args.empty()) {
      throw ToolError(kExitUsage, "reset takes keys or --all, not both or neither");
    }
    if (!request.reset_all) changes = ResetChanges(request.args);
  }

  switch (request.verb) {
    case Verb::kShow:
      return ForEachAccount(options, PlainFields, WithFile([&](const Account& account) {
                              const Preference prefs(account.uid);
                              return ResultOf(EffectiveFields(prefs, options.changed));
                            }));
    case Verb::kGet:
      return ForEachAccount(
          options, [](const Json::Value& result) { return PlainValue(result["value"]); },
          WithFile([&](const Account& account) {
            const Preference prefs(account.uid);
            Json::Value result;
            result["key"] = request.key;
            result["value"] = get_field->kind == FieldKind::kFlag
                                  ? Json::Value(prefs.Get<bool>(request.key))
                                  : Json::Value(prefs.Get<int>(request.key));
            return ResultOf(result);
          }));
    case Verb::kSet:
    case Verb::kReset:
      return ForEachAccount(options, PlainFields, WithFile([&](const Account& account) {
                              if (!request.reset_all) {
                                return ResultOf(UpdateFields(options, account.uid, changes));
                              }
                              Preference::Reset(account.uid, LockTimeoutOf(options));
                              const Preference prefs(account.uid);
                              return ResultOf(EffectiveFields(prefs, false));
                            }));
    case Verb::kCheck:
      return ForEachAccount(options, PlainCheck, WithFile([&](const Account& account) {
                              Json::Value report = CheckReport(account.path);
                              const int exit = report["valid"].asBool() ? kExitOk : kExitInvalid;
                              return ResultOf(std::move(report), exit);
                            }));
  }
  return kExitUsage;
}

int Dump(const Options& options, bool one_account) {
  if (!one_account) return ForEachAccount(options, nullptr, DumpOne);
  // options.uid is the caller's own, or root asked for it (ResolveUser).
  Account account;
  const Outcome found = Attempt([&] {
    account.uid = options.uid;
    account.path = Preference::FilePath(options.uid);
    return Outcome();
  });
  account.name = NameOfFile(account.path);
  Printer printer(options, nullptr, 1);
  printer.Print(found.failure ? LabelOf(options.uid) : account.name,
                found.failure ? found : Attempt([&] { return DumpOne(account); }));
  return printer.Finish();
}

int Load(const Options& options, const std::string& source) {
  const std::string source_name = source == "-" ? "standard input" : source;
  const std::string bytes = ReadSource(source, source_name);
  Json::Value dump;
  std::string error;
  const JsonFileStatus status = ParseJsonText(bytes, &dump, &error);
  if (status == JsonFileStatus::kReadError)
    throw ToolError(kExitFailure, source_name + ": " + error);
  if (status != JsonFileStatus::kLoaded) {
    throw ToolError(kExitInvalid, source_name + " is not JSON: " + error);
  }
  // The reader keeps the last of two values of one key; a dump never holds
  // two, and loading only one of them would drop the other unseen.
  if (const std::string twice = FirstDuplicateKey(bytes); !twice.empty()) {
    throw ToolError(kExitInvalid, source_name + " is not a dump: " + twice);
  }
  if (!dump.isObject()) {
    throw ToolError(
        kExitInvalid,
        source_name + " is not a dump: expected a JSON object of account name to document");
  }

  // Every entry is checked before anything is written.
  const std::vector<std::string> names = dump.getMemberNames();
  const std::unordered_map<std::string, uid_t> uids = LookUpAccounts(names);
  std::vector<Account> accounts;
  int worst = kExitOk;
  auto refuse = [&](const std::string& name, const ToolError& why) {
    PrintError(options.json, why, name);
    worst = std::max<int>(worst, why.exit());
  };
  for (const std::string& name : names) {
    const auto uid = uids.find(name);
    if (uid == uids.end()) {
      refuse(name, ToolError(kExitUnknown, "no such user"));
      continue;
    }
    if (uid->second != getuid() && !IsRoot()) {
      refuse(name,
             ToolError(kExitNotPermitted, "only root may load the preferences of another user"));
      continue;
    }
    if (const std::string why = WhyNotStorable(dump[name]); !why.empty()) {
      refuse(name, ToolError(kExitInvalid, "invalid document: " + why));
      continue;
    }
    accounts.push_back({name, uid->second, ""});
  }
  if (worst != kExitOk) {
    std::cerr << "orvex-pref: nothing was loaded\n";
    return worst;
  }

  const Json::Value& documents = dump;  // read by the threads, never changed
  Printer printer(options, nullptr, accounts.size(), true);
  std::vector<Outcome> outcomes;
  for (size_t start = 0; start < accounts.size(); start += kBatch) {
    const size_t count = std::min(kBatch, accounts.size() - start);
    outcomes.assign(count, Outcome());
    ParallelFor(count, [&](size_t i) {
      const Account& account = accounts[start + i];
      outcomes[i] = Attempt([&] {
        Preference::Replace(account.uid, documents[account.name], LockTimeoutOf(options));
        return Outcome();
      });
    });
    for (size_t i = 0; i < count; ++i) printer.Print(accounts[start + i].name, outcomes[i]);
  }
  return printer.Finish();
}

}  // namespace tool
}  // namespace orvex
