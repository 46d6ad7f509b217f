#include "admin.h"

#include <json/reader.h>
#include <json/value.h>
#include <orvex/accounts.h>
#include <orvex/json_file.h>
#include <orvex/preference.h>
#include <orvex/preference_view.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "progress.h"
#include "values.h"

namespace orvex {
namespace tool {

using pref::AccountEntry;
using pref::FieldKind;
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

// Entries are examined, and names looked up, on this many threads: each
// takes the process-wide SDK lock for its lookup, for which more threads
// would only queue.
constexpr size_t kLookupThreads = 3;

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

bool IsRoot() { return getuid() == 0; }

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

  void Find(const pref::PreferenceRoot& root, size_t first, size_t size) {
    const std::vector<std::string>& names = root.names();
    start = first;
    count = std::min(size, names.size() - std::min(start, names.size()));
    accounts.assign(count, Account());
    outcomes.assign(count, Outcome());
    found.assign(count, 0);
    ParallelFor(
        count,
        [&](size_t i) {
          found[i] = Found(root.Examine(names[start + i]), &accounts[i], &outcomes[i]);
        },
        kLookupThreads);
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
    if (found) printer.Print(name, Attempt([&] { return act(self); }));
    return printer.Finish();
  }
  const std::unique_ptr<pref::PreferenceRoot> root = OpenPreferenceRoot();
  const std::vector<std::string>& names = root->names();
  Printer printer(options, plain, names.size());
  // Batch k is acted on while batch k + 1 is found: the lookups, on threads
  // of their own, overlap the work on the accounts.
  Batch current, next;
  current.Find(*root, 0, kFirstBatch);
  while (current.count > 0) {
    const size_t end = current.start + current.count;
    next.count = 0;
    std::thread finder;
    if (end < names.size()) finder = std::thread([&] { next.Find(*root, end, kBatch); });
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

// What `dump` shows of the file that `view` read: the document as a read
// makes it, every invalid field repaired and other keys kept; the default
// document for a file that the next write replaces with it. Nothing for a
// file that is not there.
Outcome DumpOf(const PreferenceView& view) {
  switch (view.status()) {
    case JsonFileStatus::kMissing:
      return Outcome();
    case JsonFileStatus::kReadError:
      throw ToolError(kExitFailure, view.path() + ": " + view.problem());
    default:
      break;
  }
  return ResultOf(view.document().isObject() ? view.document() : view.Defaults());
}

// `act` on the account's preferences, read without writing anything; nothing
// for a file that went away since the account was found.
Action Reading(std::function<Outcome(const PreferenceView&)> act) {
  return [act = std::move(act)](const Account& account) {
    const PreferenceView view = PreferenceView::OfFile(account.path);
    if (view.status() == JsonFileStatus::kMissing) return Outcome();
    return act(view);
  };
}

// Why `document` cannot be stored for an account, or "" when it can.
std::string WhyNotStorable(const Json::Value& document) {
  if (!document.isObject()) return "the document is not a JSON object";
  for (const FieldSpec& field : Preference::Fields()) {
    const Json::Value* member = document.find(field.key, field.key + std::strlen(field.key));
    if (member != nullptr && !Preference::IsValidValue(field.key, *member)) {
      return std::string(field.key) + ": " + WhyInvalid(field, *member);
    }
  }
  return "";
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
      return ForEachAccount(options, PlainFields, Reading([&](const PreferenceView& view) {
                              return ResultOf(EffectiveFields(view, options.changed));
                            }));
    case Verb::kGet:
      return ForEachAccount(
          options, [](const Json::Value& result) { return PlainValue(result["value"]); },
          Reading([&](const PreferenceView& view) {
            Json::Value result;
            result["key"] = request.key;
            result["value"] = get_field->kind == FieldKind::kFlag
                                  ? Json::Value(view.Get<bool>(request.key))
                                  : Json::Value(view.Get<int>(request.key));
            return ResultOf(result);
          }));
    case Verb::kSet:
    case Verb::kReset:
      return ForEachAccount(options, PlainFields, [&](const Account& account) {
        if (!request.reset_all) {
          return ResultOf(UpdateFields(options, account.uid, changes));
        }
        Preference::Reset(account.uid, LockTimeout(options));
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

int Dump(const Options& options, bool one_account) {
  if (!one_account) return ForEachAccount(options, nullptr, Reading(DumpOf));
  // options.uid is the caller's own, or root asked for it (ResolveUser).
  Printer printer(options, nullptr, 1);
  printer.Print(AccountLabel(options.uid),
                Attempt([&] { return DumpOf(PreferenceView(options.uid)); }));
  return printer.Finish();
}

int Load(const Options& options, const std::string& source) {
  std::string bytes;
  const Json::Value dump = ReadJsonInput(source, &bytes);
  const std::string source_name = InputName(source);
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
  std::vector<std::optional<uid_t>> uids(names.size());
  ParallelFor(
      names.size(),
      [&](size_t i) {
        try {
          uids[i] = pref::AccountUid(names[i]);
        } catch (const Error&) {
          // no such account: refused below, with the others
        }
      },
      kLookupThreads);
  std::vector<Account> accounts;
  int worst = kExitOk;
  auto refuse = [&](const std::string& name, const ToolError& why) {
    PrintError(options.json, why, name);
    worst = std::max<int>(worst, why.exit());
  };
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (!uids[i]) {
      refuse(name, ToolError(kExitUnknown, "no such user"));
      continue;
    }
    if (*uids[i] != getuid() && !IsRoot()) {
      refuse(name,
             ToolError(kExitNotPermitted, "only root may load the preferences of another user"));
      continue;
    }
    if (const std::string why = WhyNotStorable(dump[name]); !why.empty()) {
      refuse(name, ToolError(kExitInvalid, "invalid document: " + why));
      continue;
    }
    accounts.push_back({name, *uids[i], ""});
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
        Preference::Replace(account.uid, documents[account.name], LockTimeout(options));
        return Outcome();
      });
    });
    for (size_t i = 0; i < count; ++i) printer.Print(accounts[start + i].name, outcomes[i]);
  }
  return printer.Finish();
}

}  // namespace tool
}  // namespace orvex
