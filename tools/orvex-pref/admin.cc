#include "admin.h"

#include <fcntl.h>
#include <json/value.h>
#include <orvex/accounts.h>
#include <orvex/json_file.h>
#include <orvex/policy.h>
#include <orvex/preference.h>
#include <orvex/preference_view.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dump_reader.h"
#include "output.h"
#include "progress.h"
#include "values.h"

namespace orvex {
namespace tool {

using pref::AccountEntry;
using pref::FieldSpec;
using pref::Preference;
using pref::PreferenceView;

namespace {

// Accounts are visited in batches of at most this many, in name order: the
// results of one batch are printed before the one after the next starts, so
// that what is held in memory does not grow with the number of accounts.
// The first batch is small, since nothing overlaps its lookups.
constexpr size_t kBatch = 2048;
constexpr size_t kFirstBatch = 64;

struct Account {
  std::string name;
  uid_t uid = 0;
  std::string path;  // of the preference file
};

// What became of one entry: a result to print, a note, or a failure.
struct Outcome {
  std::optional<Json::Value> result;
  std::string text;    // the result as printed, rendered by Printer::Render
  int exit = kExitOk;  // of a result that is itself a finding (check)
  std::string note;    // an entry that is no account, skipped
  std::optional<ToolError> failure;
};

// The accounts whose lock was busy at the first try are tried again
// together, on at most this many threads: each waits in the lock's sleep,
// which costs nothing, so that all of them share one --lock-timeout.
constexpr size_t kMostWaiters = 64;

bool IsRoot() { return getuid() == 0; }

// Runs `work(i)` for every i below `count` on `threads` threads at most.
void OnThreads(size_t count, size_t threads, const std::function<void(size_t)>& work) {
  threads = std::clamp<size_t>(std::min(count, threads), 1, kMostWaiters);
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
  for (std::thread& thread : pool) thread.join();
}

// How many accounts are worked on at once, their entries examined and their
// files read or written: --jobs, else two a core. A file system that makes
// each operation wait (a network's) keeps a thread waiting rather than
// working, and gains from more; on a local one, threads past the cores only
// contend for the process-wide SDK lock that every lookup takes.
size_t Jobs(const Options& options) {
  if (options.jobs != 0) return options.jobs;
  return std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 4, kMostWaiters);
}

// Threads kept for a whole run, working through one batch after another
// with the thread that calls Run: a run over 100,000 accounts starts its
// threads once, not again for each of its batches.
class Workers {
 public:
  explicit Workers(size_t threads) {
    threads = std::clamp<size_t>(threads, 1, kMostWaiters);
    for (size_t t = 1; t < threads; ++t) threads_.emplace_back([this] { Loop(); });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `work(i)` for every i below `count`; returns once all are done.
  // One thread at a time calls Run.
  void Run(size_t count, const std::function<void(size_t)>& work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_ = &work;
      count_ = count;
      next_ = 0;
      busy_ = threads_.size();
      ++batch_;
    }
    wake_.notify_all();
    Drain();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  void Drain() {
    for (size_t i = next_++; i < count_; i = next_++) (*work_)(i);
  }

  void Loop() {
    size_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || batch_ != seen; });
      if (stop_) return;
      seen = batch_;
      lock.unlock();
      Drain();
      lock.lock();
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(size_t)>* work_ = nullptr;  // of the batch, set under mutex_
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  size_t busy_ = 0;   // threads still on the batch
  size_t batch_ = 0;  // how many batches were handed out
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Runs `act`, turning whatever it throws into the entry's failure.
Outcome Attempt(const std::function<Outcome()>& act) {
  Outcome outcome;
  try {
    return Guard(act);
  } catch (const ToolError& error) {
    outcome.failure = error;
  } catch (const std::exception& error) {
    outcome.failure = ToolError(kExitFailure, error.what());
  }
  return outcome;
}

// What `entry` is for the verbs: an account to act for (true), or false
// with `*outcome` holding the note or the failure to report, or nothing for
// an entry that "all" does not hold.
bool Found(const AccountEntry& entry, Account* account, Outcome* outcome) {
  switch (entry.kind) {
    case AccountEntry::Kind::kAccount:
      *account = {entry.name, entry.uid, entry.path};
      return true;
    case AccountEntry::Kind::kAbsent:
      break;
    case AccountEntry::Kind::kSkipped:
      outcome->note = "skipped: " + entry.why;
      break;
    case AccountEntry::Kind::kRefused:
      outcome->failure = entry.error
                             ? ToolError(kExitFailure, "skipped: " + entry.why, *entry.error)
                             : ToolError(kExitFailure, "skipped: " + entry.why);
      break;
  }
  return false;
}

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
    if (json_) Out("{");
  }
  ~Printer() = default;

  void Print(const std::string& name, const Outcome& outcome) {
    ++done_;
    if (outcome.failure || !outcome.note.empty()) {
      progress_.Clear();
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
      if (json_ && !first_) Out(",");
      first_ = false;
      Out(outcome.text.empty() ? Rendered(name, *outcome.result) : outcome.text);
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
    if (json_) Out("}\n");
    return worst_;
  }

 private:
  std::string Rendered(const std::string& name, const Json::Value& result) const {
    if (json_) return JsonLine(Json::Value(name)) + ':' + JsonLine(result);
    // Every field is escaped on its own, so that the tabs and the newline
    // here are the only ones of the line: one account a line.
    const std::string fields = plain_(result);
    return Escaped(name) + (fields.empty() ? "" : "\t") + fields + '\n';
  }

  void PrintNote(const std::string& name, const std::string& note) const {
    if (options_.json) {
      Json::Value report;
      report["account"] = name;
      report["note"] = note;
      Err(JsonLine(report) + '\n');
    } else {
      Err("orvex-pref: " + Escaped(name + ": " + note) + '\n');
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

// The work for one account, with the options of this attempt: a change
// takes its --lock-timeout from them.
using Action = std::function<Outcome(const Account&, const Options&)>;

bool IsBusy(const Outcome& outcome) {
  return outcome.failure && outcome.failure->code() == Error::kPreferenceBusy;
}

// `options` for the first try of every account: a lock that another holds
// is not waited for, so that no account holds up the others.
Options FirstTry(const Options& options) {
  Options first = options;
  first.lock_seconds = 0;
  return first;
}

// An account whose lock was busy at the first try, and what came of it.
struct Busy {
  Account account;
  Outcome outcome;
};

// Tries every account of `busy` again, all at once, each waiting for its
// lock at most until one --lock-timeout from now: however many users hold
// their locks, the run takes one timeout longer than a free one. With more
// accounts than waiters, the last ones have what is left of the timeout.
void WaitForBusy(const Options& options, const Action& act, std::vector<Busy>* busy) {
  if (busy->empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + LockTimeout(options);
  OnThreads(busy->size(), kMostWaiters, [&](size_t i) {
    Options waiting = options;
    const auto left = deadline - std::chrono::steady_clock::now();
    waiting.lock_seconds = std::max(0.0, std::chrono::duration<double>(left).count());
    (*busy)[i].outcome = Attempt([&] { return act((*busy)[i].account, waiting); });
  });
}

// One line that names the accounts still busy, which were left as they were.
void ReportStillBusy(const Options& options, const std::vector<Busy>& busy) {
  std::string names;
  size_t count = 0;
  for (const Busy& entry : busy) {
    if (!IsBusy(entry.outcome)) continue;
    names += (names.empty() ? "" : ", ") + entry.account.name;
    ++count;
  }
  if (count == 0) return;
  PrintError(
      options.json,
      ToolError(kExitFailure, std::to_string(count) + (count == 1 ? " account" : " accounts") +
                                  " stayed busy past --lock-timeout and kept what "
                                  "they had: " +
                                  names + "; run the command again for them"));
}

// The entries of the root from `start` on, at most `size` of them, found to
// be accounts or not.
struct Batch {
  size_t start = 0;
  size_t count = 0;
  std::vector<Account> accounts;
  std::vector<Outcome> outcomes;
  std::vector<char> found;

  void Find(const pref::PreferenceRoot& root, size_t first, size_t size, Workers* workers) {
    const std::vector<std::string>& names = root.names();
    start = first;
    count = std::min(size, names.size() - std::min(start, names.size()));
    accounts.assign(count, Account());
    outcomes.assign(count, Outcome());
    found.assign(count, 0);
    workers->Run(count, [&](size_t i) {
      found[i] = Found(root.Examine(names[start + i]), &accounts[i], &outcomes[i]);
    });
  }
};

// The root of every account's preferences, found from the caller's own.
std::unique_ptr<pref::PreferenceRoot> OpenPreferenceRoot() {
  try {
    return std::make_unique<pref::PreferenceRoot>();
  } catch (const Error& error) {
    if (error.code() != Error::kUserNotFound) ThrowToolError(error);
    throw ToolError(kExitUnknown,
                    "the calling account, uid " + std::to_string(getuid()) +
                        ", is no account of the platform, which keeps every account's "
                        "preferences beside its own",
                    error);
  }
}

// Runs `act` for every account (for root) or for the caller's own (for
// anybody else), and prints the outcomes. Returns the exit code.
int ForEachAccount(const Options& options, const Printer::PlainText& plain, const Action& act) {
  if (!IsRoot()) {
    // The caller's "all" is the entry of the root that is its own.
    const std::string name = AccountLabel(getuid());
    Account self;
    bool found = false;
    const Outcome outcome = Attempt([&] {
      Outcome entry;
      found = Found(OpenPreferenceRoot()->Examine(name), &self, &entry) && self.uid == getuid();
      return entry;
    });
    Printer printer(options, plain, found ? 1 : 0);
    if (outcome.failure || !outcome.note.empty()) printer.Print(name, outcome);
    std::vector<Busy> busy;
    if (found) {
      // As over many accounts: one try, then one wait, and the same report.
      Outcome own = Attempt([&] { return act(self, FirstTry(options)); });
      if (IsBusy(own)) {
        busy.push_back({self, Outcome()});
        WaitForBusy(options, act, &busy);
        own = busy.front().outcome;
      }
      printer.Print(name, own);
    }
    const int exit = printer.Finish();
    ReportStillBusy(options, busy);
    return exit;
  }
  const std::unique_ptr<pref::PreferenceRoot> root = OpenPreferenceRoot();
  const std::vector<std::string>& names = root->names();
  Printer printer(options, plain, names.size());
  // Batch k is acted on while batch k + 1 is found: the lookups, on threads
  // of their own, overlap the work on the accounts. An account whose lock
  // is busy waits for the end, and is printed after the others.
  const Options first_try = FirstTry(options);
  std::vector<Busy> busy;
  Batch current, next;
  const size_t jobs = std::min(Jobs(options), names.size());
  Workers finders(jobs), actors(jobs);
  current.Find(*root, 0, kFirstBatch, &finders);
  while (current.count > 0) {
    const size_t end = current.start + current.count;
    next.count = 0;
    std::thread finder;
    if (end < names.size()) finder = std::thread([&] { next.Find(*root, end, kBatch, &finders); });
    actors.Run(current.count, [&](size_t i) {
      if (current.found[i]) {
        current.outcomes[i] = Attempt([&] { return act(current.accounts[i], first_try); });
        printer.Render(current.accounts[i].name, &current.outcomes[i]);
      }
    });
    for (size_t i = 0; i < current.count; ++i) {
      if (IsBusy(current.outcomes[i])) {
        busy.push_back({current.accounts[i], Outcome()});
      } else {
        printer.Print(names[current.start + i], current.outcomes[i]);
      }
    }
    if (finder.joinable()) finder.join();
    std::swap(current, next);
  }
  WaitForBusy(options, act, &busy);
  for (Busy& entry : busy) {
    printer.Render(entry.account.name, &entry.outcome);
    printer.Print(entry.account.name, entry.outcome);
  }
  const int exit = printer.Finish();
  ReportStillBusy(options, busy);
  return exit;
}

Outcome ResultOf(Json::Value result, int exit = kExitOk) {
  Outcome outcome;
  outcome.result = std::move(result);
  outcome.exit = exit;
  return outcome;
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
  std::string line = status == "missing" ? "missing; it would be created with the default document"
                     : status != "loaded"
                         ? status + "; it would be replaced by the default document"
                     : report["valid"].asBool() ? "valid"
                                                : "invalid";
  for (const Json::Value& problem : report["problems"]) line += '\t' + ProblemText(problem);
  return line;
}

// What `dump` shows of the file that `view` read: the fields of the schema
// that the document holds as a read makes it, every invalid one repaired
// and a locked one at its locked value; the default document's for a file
// that the next write replaces with it. Nothing for a file that is not
// there. No key outside the schema is carried: a user could make one as
// large as her file may be, and no backup should hold what no reader uses.
Outcome DumpOf(const PreferenceView& view) {
  switch (view.status()) {
    case JsonFileStatus::kMissing:
      return Outcome();
    case JsonFileStatus::kReadError:
      throw ToolError(kExitFailure, view.path() + ": " + view.problem());
    default:
      break;
  }
  const Json::Value& document = view.document().isObject() ? view.document() : view.Defaults();
  Json::Value fields(Json::objectValue);
  for (const FieldSpec& field : Preference::Fields()) {
    const Json::Value* value = document.find(field.key, field.key + std::strlen(field.key));
    // A null is a flag without a default that was repaired: it reads as
    // false, as a field that is not there does.
    if (value == nullptr || value->isNull()) continue;
    // A locked field at what a load under the same policy accepts, and
    // leaves the user's own stored value alone for.
    fields[field.key] = view.IsLocked(field.key) ? ReadsAs(view, field) : *value;
  }
  return ResultOf(std::move(fields));
}

// `act` on the account's preferences, read without writing anything; nothing
// for a file that went away since the account was found.
Action Reading(std::function<Outcome(const PreferenceView&)> act) {
  return [act = std::move(act)](const Account& account, const Options&) {
    const PreferenceView view = PreferenceView::OfFile(account.path);
    if (view.status() == JsonFileStatus::kMissing) return Outcome();
    return act(view);
  };
}

}  // namespace

int AllUsers(const Options& options, const AllUsersRequest& request) {
  using Verb = AllUsersRequest::Verb;
  // Whatever can be wrong with the command line is found before any account
  // is read.
  Json::Value changes;
  const FieldSpec* get_field = nullptr;
  if (request.verb == Verb::kGet) {
    get_field = &KnownField(request.key);
  }
  if (request.verb == Verb::kSet) changes = ParseAssignments(request.args);
  if (request.verb == Verb::kReset && !request.reset_all) changes = ResetChanges(request.args);

  switch (request.verb) {
    case Verb::kShow:
      return ForEachAccount(options, PlainFields, Reading([&](const PreferenceView& view) {
                              return ResultOf(EffectiveFields(view, options.changed));
                            }));
    case Verb::kGet:
      return ForEachAccount(
          options, [](const Json::Value& result) { return PlainValue(result["value"]); },
          Reading([&](const PreferenceView& view) {
            Json::Value result;
            result["key"] = request.key;
            result["value"] = ReadsAs(view, *get_field);
            return ResultOf(result);
          }));
    case Verb::kSet:
    case Verb::kReset:
      return ForEachAccount(
          options, PlainFields, [&](const Account& account, const Options& attempt) {
            if (!request.reset_all) {
              return ResultOf(UpdateFields(attempt, account.uid, changes));
            }
            Preference::Reset(account.uid, LockTimeout(attempt));
            return ResultOf(EffectiveFields(PreferenceView::OfFile(account.path), false));
          });
    case Verb::kCheck:
      return ForEachAccount(options, PlainCheck, Reading([&](const PreferenceView& view) {
                              Json::Value report = CheckReport(view);
                              const int exit = report["valid"].asBool() ? kExitOk : kExitInvalid;
                              return ResultOf(std::move(report), exit);
                            }));
  }
  return kExitUsage;
}

namespace {

// Standard output redirected into a new file beside the file `path` names
// (a link at `path` is followed), made mode 0600 whatever the umask (a dump
// holds every user's preferences, whose own files nobody else may read),
// and renamed over that file once it is whole: a dump that fails leaves the
// file that was there. What is no regular file (a device such as /dev/null,
// a FIFO, the pipe behind /dev/stdout) is written into as it is: a rename
// would put a file in its place.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path) : path_(path) {
    FlushOut();  // what went to standard output before stays there
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      Redirect(open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC), false);
      return;
    }
    if (char* resolved = realpath(path.c_str(), nullptr); resolved != nullptr) {
      target_ = resolved;
      free(resolved);
    } else {
      target_ = path;  // none there yet (or a link that leads nowhere)
    }
    temporary_ = target_ + ".XXXXXX";
    Redirect(mkostemp(temporary_.data(), O_CLOEXEC), true);
  }
  ~OutputFile() {
    if (!temporary_.empty() && !committed_) unlink(temporary_.c_str());
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Makes the written file durable under its name. A write that was lost
  // leaves the file that was there, and is the output's to report.
  void Commit() {
    if (!FlushOut()) return;
    if (temporary_.empty()) {
      committed_ = true;
      return;
    }
    if (fsync(STDOUT_FILENO) != 0 || rename(temporary_.c_str(), target_.c_str()) != 0) {
      throw ToolError(kExitFailure, path_ + ": " + std::strerror(errno));
    }
    committed_ = true;
  }

 private:
  // Makes `fd` standard output, mode 0600 when `made` here.
  void Redirect(int fd, bool made) {
    if (fd < 0) {
      const int error = errno;
      temporary_.clear();
      throw ToolError(kExitFailure, path_ + ": " + std::strerror(error));
    }
    if ((made && fchmod(fd, kNewFileMode) != 0) || dup2(fd, STDOUT_FILENO) < 0) {
      const int error = errno;
      close(fd);
      if (made) unlink(temporary_.c_str());
      temporary_.clear();
      throw ToolError(kExitFailure, path_ + ": " + std::strerror(error));
    }
    close(fd);
    NameOut(path_);
  }

  std::string path_;       // as given, for messages
  std::string target_;     // the file replaced
  std::string temporary_;  // the new file beside it; empty when written into directly
  bool committed_ = false;
};

// Why `document` may not be stored for the account `name` under `policy`,
// or nullopt when it may: what set and apply refuse, with their exit codes.
std::optional<ToolError> WhyNotStorable(const Json::Value& document,
                                        const pref::PolicyReport& policy) {
  if (!document.isObject()) return ToolError(kExitInvalid, "the document is not a JSON object");
  for (const std::string& key : document.getMemberNames()) {
    const FieldSpec* field = pref::FindField(key);
    if (field == nullptr) {
      const std::string near = NearestField(key);
      return ToolError(kExitInvalid, JsonToString(Json::Value(key)) +
                                         " is not a field of the schema" +
                                         (near.empty() ? "" : "; did you mean " + near + "?"));
    }
    const Json::Value& value = document[key];
    if (!Preference::IsValidValue(key, value)) {
      return ToolError(kExitInvalid, "invalid document: " + key + ": " + WhyInvalid(*field, value));
    }
  }
  // As Replace judges it: every value first, then the locks, by the store's
  // own test (0 is no change of a flag locked at false).
  const std::string locked = pref::LockedConflict(policy, document);
  if (!locked.empty()) return ToolError(kExitNotPermitted, LockedText(locked));
  return std::nullopt;
}

// The end of a load on stdout: how many of `total` accounts were written,
// and when some were not, which were (`written`) and which were not
// (`not_written`), each in the input's order.
void PrintLoadSummary(const Options& options, const std::string& source, size_t total,
                      const std::vector<std::string>& written,
                      const std::vector<std::string>& not_written) {
  if (options.json) {
    Json::Value summary;
    summary["source"] = source;
    summary["loaded"] = static_cast<Json::UInt64>(total - not_written.size());
    summary["not_loaded"] = Json::Value(Json::arrayValue);
    for (const std::string& name : not_written) summary["not_loaded"].append(name);
    if (!not_written.empty()) {
      summary["loaded_accounts"] = Json::Value(Json::arrayValue);
      for (const std::string& name : written) summary["loaded_accounts"].append(name);
    }
    Out(JsonLine(summary) + '\n');
    return;
  }
  const auto list = [](const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? std::string("none") : text;
  };
  if (not_written.empty()) {
    Out(Escaped("loaded " + std::to_string(total) + (total == 1 ? " account" : " accounts") +
                " from " + source) +
        '\n');
    return;
  }
  Out(Escaped("loaded " + std::to_string(written.size()) + " of " + std::to_string(total) +
              " accounts from " + source + ": " + list(written) +
              "; not loaded: " + list(not_written) + "; run the load again to complete it") +
      '\n');
}

}  // namespace

int Dump(const Options& options, bool one_account, const std::string& output) {
  std::optional<OutputFile> file;
  if (!output.empty()) file.emplace(output);
  int exit = kExitOk;
  if (!one_account) {
    exit = ForEachAccount(options, nullptr, Reading(DumpOf));
  } else {
    // options.uid is the caller's own, or root asked for it (ResolveUser).
    Printer printer(options, nullptr, 1);
    printer.Print(AccountLabel(options.uid),
                  Attempt([&] { return DumpOf(PreferenceView(options.uid)); }));
    exit = printer.Finish();
  }
  if (file) file->Commit();
  return exit;
}

int Load(const Options& options, const std::string& source) {
  const std::string source_name = InputName(source);
  const bool from_stdin = source == "-";
  const int fd = from_stdin ? STDIN_FILENO : open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ToolError(kExitFailure,
                    source + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno)));
  }
  // The input is read three times, one account at a time, so that memory
  // does not grow with its documents: whole, to know it is a dump, before
  // any account is looked up; then each entry is checked; then each is
  // stored (and a fourth time for the names of the summary, when some were
  // not). The later readings read a copy of the process's own, unlinked
  // and private to it, which nobody can change between the checks and the
  // writes, and which a pipe needs anyway.
  const std::unique_ptr<FILE, int (*)(FILE*)> copy(std::tmpfile(), std::fclose);
  if (!copy) {
    throw ToolError(kExitFailure,
                    "cannot keep a copy of " + source_name + ": " + std::strerror(errno));
  }
  const int copy_fd = fileno(copy.get());
  size_t entries = 0;
  {
    const std::unique_ptr<int, void (*)(int*)> closer(from_stdin ? nullptr : const_cast<int*>(&fd),
                                                      [](int* open_fd) { close(*open_fd); });
    DumpReader reader(fd, source_name, copy_fd);
    std::string name;
    Json::Value document;
    while (reader.Next(&name, &document)) ++entries;
  }
  // Reads the copy from its start: `entry(name, document)` for each entry.
  const auto each_entry = [&](const std::function<void(std::string&, Json::Value&)>& entry) {
    if (lseek(copy_fd, 0, SEEK_SET) != 0) {
      throw ToolError(kExitFailure,
                      "cannot read the copy of " + source_name + ": " + std::strerror(errno));
    }
    DumpReader reader(copy_fd, source_name, -1, DumpReader::Reading::kChecked);
    std::string name;
    Json::Value document;
    while (reader.Next(&name, &document)) entry(name, document);
  };

  // Every entry is checked before anything is written. A name must be an
  // account's exactly: one that holds a NUL would be another name to every
  // C string it passed through. The names are looked up a batch at a time,
  // on the run's threads, against one enumeration of the user database.
  const pref::PolicyReport policy = pref::PolicyInForce();
  const pref::AccountNames account_names;
  Workers workers(std::min(Jobs(options), entries));
  // The uid of each account to store, in the input's order: the names are
  // read again from the copy where they are needed.
  std::vector<uid_t> uids;
  uids.reserve(entries);
  int worst = kExitOk;
  auto refuse = [&](const std::string& name, const ToolError& why) {
    PrintError(options.json, why, name);
    worst = std::max<int>(worst, why.exit());
  };
  struct Entry {
    std::string name;
    Json::Value document;
    std::optional<uid_t> uid;
  };
  std::vector<Entry> batch;
  const uid_t caller = getuid();
  const bool root = IsRoot();
  const auto check_batch = [&] {
    workers.Run(batch.size(), [&](size_t i) {
      if (batch[i].name.find('\0') != std::string::npos) return;
      try {
        batch[i].uid = account_names.Uid(batch[i].name);
      } catch (const Error&) {
        // no such account: refused below, with the others
      }
    });
    for (const Entry& entry : batch) {
      const std::string& name = entry.name;
      if (name.find('\0') != std::string::npos) {
        refuse(name, ToolError(kExitUnknown, "no account has this name: it holds a NUL byte"));
        continue;
      }
      if (!entry.uid) {
        refuse(name, ToolError(kExitUnknown, "no such user"));
        continue;
      }
      if (*entry.uid != caller && !root) {
        refuse(name,
               ToolError(kExitNotPermitted, "only root may load the preferences of another user"));
        continue;
      }
      if (const std::optional<ToolError> why = WhyNotStorable(entry.document, policy)) {
        refuse(name, *why);
        continue;
      }
      uids.push_back(*entry.uid);
    }
    batch.clear();
  };
  each_entry([&](std::string& name, Json::Value& document) {
    batch.push_back({std::move(name), std::move(document), std::nullopt});
    if (batch.size() == kBatch) check_batch();
  });
  check_batch();
  if (worst != kExitOk) {
    PrintError(options.json,
               ToolError(static_cast<ExitCode>(worst), "nothing was loaded from " + source_name));
    return worst;
  }

  // Each account's lock is tried without waiting first; the busy ones are
  // waited for together at the end (WaitForBusy), and only their documents
  // are kept for it. What became of each is printed in the input's order
  // once all are done: nothing for one that was written.
  std::unordered_map<std::string, Json::Value> busy_documents;
  // Every account is stored under the policy that its entry was checked by,
  // so that "all checked first" holds also when the policy changes meanwhile.
  const Action replace = [&](const Account& account, const Options& attempt) {
    Preference::Replace(account.uid, busy_documents.at(account.name), LockTimeout(attempt), policy);
    return Outcome();
  };
  // What was not written, by position in the input, with its name.
  std::map<size_t, std::pair<std::string, ToolError>> failures;
  std::vector<Busy> busy;
  std::vector<size_t> busy_index;
  std::vector<std::string> names;
  std::vector<Json::Value> documents;
  std::vector<Outcome> outcomes;
  size_t stored = 0;  // the accounts of the batches before this one
  const Options first_try = FirstTry(options);
  const auto store_batch = [&] {
    outcomes.assign(documents.size(), Outcome());
    workers.Run(documents.size(), [&](size_t i) {
      outcomes[i] = Attempt([&] {
        Preference::Replace(uids[stored + i], documents[i], LockTimeout(first_try), policy);
        return Outcome();
      });
    });
    for (size_t i = 0; i < documents.size(); ++i) {
      if (IsBusy(outcomes[i])) {
        busy.push_back({{names[i], uids[stored + i], ""}, Outcome()});
        busy_index.push_back(stored + i);
        busy_documents.emplace(std::move(names[i]), std::move(documents[i]));
      } else if (outcomes[i].failure) {
        failures.emplace(stored + i, std::make_pair(std::move(names[i]), *outcomes[i].failure));
      }
    }
    stored += documents.size();
    names.clear();
    documents.clear();
  };
  each_entry([&](std::string& name, Json::Value& document) {
    names.push_back(std::move(name));
    documents.push_back(std::move(document));
    if (documents.size() == kBatch) store_batch();
  });
  store_batch();
  WaitForBusy(options, replace, &busy);
  for (size_t k = 0; k < busy.size(); ++k) {
    if (busy[k].outcome.failure) {
      failures.emplace(busy_index[k],
                       std::make_pair(busy[k].account.name, *busy[k].outcome.failure));
    }
  }

  Printer printer(options, nullptr, uids.size(), true);
  for (size_t i = 0; i < uids.size(); ++i) {
    const auto failure = failures.find(i);
    if (failure == failures.end()) {
      printer.Print("", Outcome());
      continue;
    }
    Outcome outcome;
    outcome.failure = failure->second.second;
    printer.Print(failure->second.first, outcome);
  }
  const int exit = printer.Finish();
  // Which were written is said only when some were not: their names are
  // then read from the copy once more.
  std::vector<std::string> written, not_written;
  if (!failures.empty()) {
    size_t i = 0;
    each_entry([&](std::string& name, Json::Value&) {
      (failures.count(i++) != 0 ? not_written : written).push_back(std::move(name));
    });
  }
  PrintLoadSummary(options, source_name, uids.size(), written, not_written);
  return exit;
}

}  // namespace tool
}  // namespace orvex
