// The bash completion of orvex-pref, printed by the tool itself so that it
// always offers the schema's keys.

#ifndef ORVEX_TOOLS_ORVEX_PREF_COMPLETION_H_
#define ORVEX_TOOLS_ORVEX_PREF_COMPLETION_H_

namespace orvex {
namespace tool {

// A bash completion script for the verbs and the schema's keys.
void PrintBashCompletion();

}  // namespace tool
}  // namespace orvex

#endif  // ORVEX_TOOLS_ORVEX_PREF_COMPLETION_H_
