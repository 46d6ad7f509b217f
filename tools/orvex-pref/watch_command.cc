// orvex-pref watch: one line for each change of an account's effective
// values, told by the library's watcher and read by a read that never writes,
// and one for each failure to read them as it begins.

#include <json/value.h>
#include <orvex/json_file.h>
#include <orvex/preference.h>
#include <orvex/preference_view.h>
#include <orvex/preference_watcher.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"

namespace orvex {
namespace tool {
namespace {

using pref::FieldSpec;
using pref::Preference;
using pref::PreferenceView;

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

// Every field of the schema with the value a new Preference would give now,
// or nullopt for a file that holds no JSON at this moment. The watch only
// looks: a constructor would replace such a file with the defaults, and that
// file is most often one its owner is rewriting in place (empty just after
// the truncation), so it is left alone and the write's next event read
// instead. Unless `no_json_as_defaults`, which the first read asks for: the
// watch then starts from the defaults, which every reader gets.
std::optional<Json::Value> EffectiveValues(uid_t uid, bool no_json_as_defaults = false) {
  try {
    const PreferenceView view(uid);
    switch (view.status()) {
      case JsonFileStatus::kNotJson:
        if (!no_json_as_defaults) return std::nullopt;
        break;
      case JsonFileStatus::kReadError:
        throw ToolError(kExitFailure, view.path() + ": " + view.problem());
      case JsonFileStatus::kLoaded:
        if (!view.document().isObject()) {
          throw ToolError(kExitInvalid, "the stored document is not a JSON object");
        }
        break;
      case JsonFileStatus::kMissing:
      case JsonFileStatus::kNotRegular:
      case JsonFileStatus::kTooLarge:
        break;  // read as the defaults, and left as it is
    }
    Json::Value fields(Json::objectValue);
    for (const FieldSpec& field : Preference::Fields()) fields[field.key] = ReadsAs(view, field);
    return fields;
  } catch (const Error& error) {
    ThrowToolError(error);
  }
}

// Prints the fields whose value differs between `before` and `after`, in
// schema order; prints nothing when none does. Returns false once standard
// output is lost, which ends the watch (the end of the run reports it).
bool PrintChanges(const Options& options, const std::string& account, const Json::Value& before,
                  const Json::Value& after) {
  Json::Value changes(Json::objectValue);
  std::string line = Escaped(account);
  for (const FieldSpec& field : Preference::Fields()) {
    const Json::Value& old_value = before[field.key];
    const Json::Value& new_value = after[field.key];
    if (old_value == new_value) continue;
    changes[field.key]["old"] = old_value;
    changes[field.key]["new"] = new_value;
    line += std::string("\t") + field.key + ": " + JsonToString(old_value) + " → " +
            JsonToString(new_value);
  }
  if (changes.empty()) return true;
  if (options.json) {
    Json::Value event;
    event["user"] = account;
    event["uid"] = options.uid;
    event["changes"] = changes;
    Out(JsonLine(event) + '\n');
  } else {
    Out(line + '\n');
  }
  return FlushOut();  // a reader of a pipe sees each change at once
}

}  // namespace

void Watch(const Options& options, const std::string& account) {
  // First, so that a signal sent once the watch has begun ends it cleanly.
  TerminationSignals signals;
  const std::string name = account.empty() ? AccountLabel(options.uid) : account;
  // The watcher reports the account for a change of its file and for a
  // change of the administrator's policy, which changes what it reads too.
  std::optional<pref::PreferenceWatcher> watcher;
  try {
    watcher.emplace();
    watcher->Watch(options.uid);
  } catch (const Error& error) {
    ThrowToolError(error);
  }
  // Read after the watch is in place: a change made in between is then both
  // in these values and reported, and never lost.
  Json::Value values = *EffectiveValues(options.uid, true);
  // The failure last said, while it lasts: a directory that stays untrusted
  // or a file that stays unreadable is said once, when it begins or turns
  // into another failure, however often its owner writes meanwhile.
  std::string failing;
  pollfd ready[2] = {{watcher->fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
  for (;;) {
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw ToolError(kExitFailure, std::string("poll: ") + std::strerror(errno));
    }
    if ((ready[0].revents & (POLLERR | POLLNVAL)) != 0) {
      throw ToolError(kExitFailure, "the watch of the preferences failed");
    }
    if ((ready[0].revents & POLLIN) != 0) {
      const std::vector<unsigned int> changed = watcher->ReadChanges();
      if (std::find(changed.begin(), changed.end(), options.uid) != changed.end()) {
        // A file that cannot be read now (unreadable, a document that is no
        // object, an account being moved, a directory no longer trusted) is
        // said on stderr, and the watch goes on: the next readable change is
        // compared with the last values.
        std::optional<Json::Value> now;
        try {
          now = EffectiveValues(options.uid);
          failing.clear();
        } catch (const ToolError& error) {
          const std::string failure =
              std::to_string(error.code()) + ' ' + error.what() + '\n' + error.reason();
          if (failure != failing) PrintError(options.json, error);
          failing = failure;
        }
        if (now) {
          if (!PrintChanges(options, name, values, *now)) return;
          values = std::move(*now);
        }
      }
    }
    if ((ready[1].revents & POLLIN) != 0 && signals.Take()) break;
  }
}

}  // namespace tool
}  // namespace orvex
