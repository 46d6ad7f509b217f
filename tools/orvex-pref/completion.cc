#include "completion.h"

#include <orvex/preference.h>

#include <iostream>
#include <string>

namespace orvex {
namespace tool {

using pref::FieldSpec;
using pref::Preference;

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
