#include "completion.h"

#include <orvex/preference.h>

#include <string>

#include "output.h"

namespace orvex {
namespace tool {

using pref::FieldKind;
using pref::FieldSpec;
using pref::Preference;

namespace {

// The script, with @KEYS@ and @FLAGS@ for the schema's fields and its
// boolean ones. bash splits "--user=al" and "KEY=VAL" at the '=' (it is in
// COMP_WORDBREAKS), so the word before a lone "=" is the option or key it
// belongs to. Options go before or after the verb, as the tool takes them.
constexpr char kScript[] = R"(# bash completion for orvex-pref, generated from the preference schema
_orvex_pref() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev= verb= equals= word i
  local keys="@KEYS@" flags="@FLAGS@"
  local verbs="show get set reset apply check list describe path policy watch dump load"
  local options="--user --uid --json --lock-timeout --all-users --quiet --help --version"
  COMPREPLY=()
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $cur == = ]]; then
    cur= equals=1
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]} equals=1
  fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --user|--uid|--lock-timeout|--check|-o|--output)
        [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++))
        ((i++));;
      -*) ;;
      *) if [[ " $verbs " == *" $word "* ]]; then verb=$word; break; fi;;
    esac
  done
  case $prev in
    --user) COMPREPLY=($(compgen -u -- "$cur")); return;;
    --uid|--lock-timeout) return;;
    --check|-o|--output) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")); return;;
  esac
  if [[ $equals ]]; then
    [[ $verb == set && " $flags " == *" $prev "* ]] && COMPREPLY=($(compgen -W "true false" -- "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    local more=
    case $verb in
      show) more=--changed;;
      reset) more=--all;;
      policy) more=--check;;
      dump) more="-o --output";;
      apply|load) more=-;;
    esac
    COMPREPLY=($(compgen -W "$options $more" -- "$cur"))
    return
  fi
  case $verb in
    '') COMPREPLY=($(compgen -W "$verbs" -- "$cur"));;
    get|describe|reset) COMPREPLY=($(compgen -W "$keys" -- "$cur"));;
    set) compopt -o nospace 2>/dev/null; COMPREPLY=($(compgen -S = -W "$keys" -- "$cur"));;
    apply|check|load) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur"));;
  esac
}
complete -F _orvex_pref orvex-pref
)";

void Replace(std::string* text, const std::string& mark, const std::string& with) {
  text->replace(text->find(mark), mark.size(), with);
}

}  // namespace

void PrintBashCompletion() {
  std::string keys;
  std::string flags;
  for (const FieldSpec& field : Preference::Fields()) {
    keys += (keys.empty() ? "" : " ") + std::string(field.key);
    if (field.kind == FieldKind::kFlag)
      flags += (flags.empty() ? "" : " ") + std::string(field.key);
  }
  std::string script = kScript;
  Replace(&script, "@KEYS@", keys);
  Replace(&script, "@FLAGS@", flags);
  Out(script);
}

}  // namespace tool
}  // namespace orvex
