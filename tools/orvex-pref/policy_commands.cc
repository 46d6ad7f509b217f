// The policy verb: what the administrator's policy sets and locks, or why
// the library ignores it, for the policy in force and for a file before it is
// installed.

#include <json/value.h>
#include <orvex/json_file.h>
#include <orvex/policy.h>
#include <orvex/preference.h>

#include <string>

#include "commands.h"
#include "output.h"
#include "values.h"

namespace orvex {
namespace tool {

using pref::FieldSpec;
using pref::PolicyReport;
using pref::Preference;

namespace {

const char* StateName(const PolicyReport& report, bool check) {
  switch (report.state) {
    case PolicyReport::State::kNone:
      return "none";
    case PolicyReport::State::kInForce:
      return check ? "valid" : "in force";
    case PolicyReport::State::kFailSafe:
      return "fail-safe";
    case PolicyReport::State::kIgnored:
      break;
  }
  return check ? "invalid" : "ignored";
}

// "max_fragment_num = 50 (default, locked)" for each field the policy sets
// or locks.
void PrintFields(const PolicyReport& report) {
  for (const FieldSpec& field : Preference::Fields()) {
    const bool given = report.defaults.isMember(field.key);
    const bool locked = pref::PolicyLocks(report, field.key);
    if (!given && !locked) continue;
    Out("  " + std::string(field.key) + " = " +
        JsonToString(locked ? pref::LockedValue(report, field.key)
                            : pref::PolicyDefault(report, field.key)) +
        (given && locked ? " (default, locked)"
         : given         ? " (default)"
                         : " (locked at the schema's default)") +
        '\n');
  }
}

}  // namespace

int Policy(const Options& options, bool check, const std::string& check_file) {
  const PolicyReport report = check ? pref::CheckPolicyFile(check_file) : pref::PolicyInForce();
  // A policy with faults, ignored or in force but for some entries, asks
  // for the administrator's attention either way.
  const bool faulty = !report.faults.empty();
  if (options.json) {
    Json::Value result;
    result["path"] = report.path;
    result["state"] = StateName(report, check);
    result["defaults"] = report.defaults;
    result["locked"] = Json::Value(Json::arrayValue);
    for (const std::string& key : report.locked) result["locked"].append(key);
    result["faults"] = Json::Value(Json::arrayValue);
    for (const std::string& fault : report.faults) result["faults"].append(fault);
    Out(JsonLine(result) + '\n');
    return faulty ? kExitInvalid : kExitOk;
  }
  // The path is the administrator's, the faults quote the file: both escaped.
  const std::string path = Escaped(report.path);
  switch (report.state) {
    case PolicyReport::State::kNone:
      Out(path + ": no policy; the schema's defaults apply and nothing is locked\n");
      break;
    case PolicyReport::State::kInForce:
      if (faulty) {
        Out(path + (check ? ": invalid; the library would ignore what is listed below and use "
                            "the rest\n"
                          : ": in force, but for what is listed below\n"));
      } else {
        Out(path + (check ? ": valid" : ": in force") +
            (report.defaults.empty() && report.locked.empty() ? ", and it changes nothing" : "") +
            '\n');
      }
      PrintFields(report);
      for (const std::string& fault : report.faults) Out("  ignored: " + Escaped(fault) + '\n');
      break;
    case PolicyReport::State::kIgnored:
      Out(path + (check ? ": invalid; the library cannot use it\n"
                        : ": ignored; the schema's defaults apply and nothing is locked\n"));
      for (const std::string& fault : report.faults) Out("  " + Escaped(fault) + '\n');
      break;
    case PolicyReport::State::kFailSafe:
      Out(path + ": cannot be used; every field reads as the schema's default and is locked\n");
      for (const std::string& fault : report.faults) Out("  " + Escaped(fault) + '\n');
      break;
  }
  return faulty ? kExitInvalid : kExitOk;
}

}  // namespace tool
}  // namespace orvex
