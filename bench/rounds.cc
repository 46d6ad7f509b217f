/*
 * Speaks the driver's line protocol over standard input and output. ServedWholeRun forks a child
 * for a requested round and lets it go on through the caller's main, while Serve calls a function
 * in the same process. Both set `serving`, without which Row stays silent, and both end a round
 * with its status line.
 */
#include "rounds.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

namespace orvex {
namespace bench {
namespace {

// Set in a process that serves the driver, and so in its children.
bool serving = false;

void Number(std::string* json, const char* key, double value) {
  // NaN marks a figure that was not given, and JSON has no way to write it, so the key is left
  // out.
  if (std::isnan(value)) return;
  char text[64];
  std::snprintf(text, sizeof(text), ", \"%s\": %.17g", key, value);
  *json += text;
}

void Done(const std::string& round, int status) {
  std::printf("@done %s %d\n", round.c_str(), status);
  std::fflush(stdout);
}

}  // namespace

void Row(const Figure& figure) {
  if (!serving) return;
  std::string json = "@row {\"row\": \"" + figure.row + "\", \"unit\": \"" + figure.unit + "\"";
  Number(&json, "value", figure.value);
  Number(&json, "floor", figure.floor);
  Number(&json, "ratio", figure.ratio);
  json += "}\n";
  // One write, so that a round's children and threads never split a line.
  std::fflush(stdout);
  if (write(STDOUT_FILENO, json.data(), json.size()) != static_cast<ssize_t>(json.size())) {
    std::perror("row");
  }
}

bool ServedWholeRun(int argc, char** argv, int repeats, int* status) {
  bool list = false, serve = false;
  for (int i = 1; i < argc; ++i) {
    list = list || std::strcmp(argv[i], "--list-rounds") == 0;
    serve = serve || std::strcmp(argv[i], "--serve") == 0;
  }
  if (!list && !serve) return false;
  *status = 0;
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name = slash == nullptr ? argv[0] : slash + 1;
  if (list) {
    std::printf("%s %d\n", name.c_str(), repeats);
    return true;
  }
  serving = true;
  for (std::string round; std::getline(std::cin, round);) {
    // Text still buffered at the fork would be printed twice, once by each process.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      // The round's own children (the tool, writers) must not read the
      // driver's requests.
      const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      // If standard input was closed, open may return 0 itself, which must then stay open.
      if (null > STDIN_FILENO) {
        dup2(null, STDIN_FILENO);
        close(null);
      }
      return false;
    }
    int wait_status = 0;
    if (child < 0 || waitpid(child, &wait_status, 0) != child) {
      Done(round, 127);
      continue;
    }
    // A round killed by signal 9 reports 128 + 9 = 137.
    Done(round, WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status));
  }
  return true;
}

Request TakeRequest(int* argc, char** argv) {
  Request request;
  // Arguments kept move down in place: PROG --smoke x --serve becomes PROG x, with *argc 2.
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      request.smoke = true;
    } else if (std::strcmp(argv[i], "--list-rounds") == 0) {
      request.list = true;
    } else if (std::strcmp(argv[i], "--serve") == 0) {
      request.serve = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
  return request;
}

void Serve(const std::function<int(const std::string& round)>& run) {
  serving = true;
  // No fork here, so state left by one round is seen by the next, and a crash ends the serving.
  for (std::string round; std::getline(std::cin, round);) Done(round, run(round));
}

}  // namespace bench
}  // namespace orvex
