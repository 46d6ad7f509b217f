// How a benchmark program offers its figures to bench/run_all.py, which runs
// the rounds of every program in one shuffled order, so that the drift of a
// shared machine falls on every row alike. A program answers two requests:
//
//   PROG [--smoke] --list-rounds   its rounds, one a line: NAME [REPEATS]
//   PROG [--smoke] --serve         runs the round named on each line of its
//                                  standard input, then writes the line
//                                  "@done NAME STATUS"
//
// A round gives each of its figures by Row(), one line "@row {json}" of
// standard output; a program run by hand prints its tables as ever and Row()
// prints nothing. REPEATS, where given, is the most a full run repeats the
// round (a round that takes a minute says 1); otherwise the driver's number.

#ifndef ORVEX_BENCH_ROUNDS_H_
#define ORVEX_BENCH_ROUNDS_H_

#include <cmath>
#include <functional>
#include <string>

namespace orvex {
namespace bench {

// One figure of a round. `row` is unique among every program's rows
// ("program/what"); `unit` is one of ns, us, ms, s (times), B, kB (memory),
// /s (a rate), instructions, or empty for a count. `floor`, in the same
// unit, is what the row is measured beside, where it has one; `ratio` is
// the median of ratios of pairs measured back to back, where the program
// paired them (else the report divides the value by the floor).
struct Figure {
  std::string row;
  double value = 0;
  std::string unit;
  double floor = NAN;
  double ratio = NAN;
};

// Writes `figure` for the driver when serving it; otherwise nothing.
void Row(const Figure& figure);

// For a program whose one round is its whole run, called first in main:
// when the driver asks, lists the round (named after the program) or serves
// it, each run in a child process that returns false here and so goes on
// through main as by hand. Returns true, with the program's exit status in
// `*status`, in the process that listed or served; false where main goes on.
bool ServedWholeRun(int argc, char** argv, int repeats, int* status);

// What a program with rounds of its own was asked, its flags taken out of
// argv (--smoke, --list-rounds, --serve).
struct Request {
  bool smoke = false;
  bool list = false;
  bool serve = false;
};
Request TakeRequest(int* argc, char** argv);

// Serves rounds in this process: `run` runs the round it is given and
// returns its status (0 when it ran).
void Serve(const std::function<int(const std::string& round)>& run);

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_ROUNDS_H_
