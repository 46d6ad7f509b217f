// The policy verb: what the administrator's policy sets and locks, or why
// the library ignores it, for the policy in force and for a file before it is
// installed.

#include <json/value.h>
#include <orvex/json_file.h>
#include <orvex/policy.h>
#include <orvex/preference.h>

#include <iostream>
#include <string>

#include "commands.h"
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
    const bool locked = IsLockedBy(report, field.key);
    if (!given && !locked) continue;
    std::cout << "  " << field.key << " = "
              << JsonToString(locked ? LockedValue(field, report) : EffectiveDefault(field, report))
              << (given && locked ? " (default, locked)"
                  : given         ? " (default)"
                                  : " (locked at the schema's default)")
              << '\n';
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
    std::cout << JsonToString(result) << '\n';
    return faulty ? kExitInvalid : kExitOk;
  }
  switch (report.state) {
    case PolicyReport::State::kNone:
      std::cout << report.path
                << ": no policy; the schema's defaults apply and nothing is locked\n";
      break;
    case PolicyReport::State::kInForce:
      if (faulty) {
        std::cout << report.path
                  << (check ? ": invalid; the library would ignore what is listed below and use "
                              "the rest\n"
                            : ": in force, but for what is listed below\n");
      } else {
        std::cout << report.path << (check ? ": valid" : ": in force");
        if (report.defaults.empty() && report.locked.empty())
          std::cout << ", and it changes nothing";
        std::cout << '\n';
      }
      PrintFields(report);
      for (const std::string& fault : report.faults) std::cout << "  ignored: " << fault << '\n';
      break;
    case PolicyReport::State::kIgnored:
      std::cout << report.path
                << (check ? ": invalid; the library cannot use it\n"
                          : ": ignored; the schema's defaults apply and nothing is locked\n");
      for (const std::string& fault : report.faults) std::cout << "  " << fault << '\n';
      break;
    case PolicyReport::State::kFailSafe:
      std::cout << report.path
                << ": cannot be used; every field reads as the schema's default and is locked\n";
      for (const std::string& fault : report.faults) std::cout << "  " << fault << '\n';
      break;
  }
  return faulty ? kExitInvalid : kExitOk;
}

}  // namespace tool
}  // namespace orvex
