/*
 * Builds a bash completion script out of the verb table, the common options and the preference
 * schema, and hands it to Out(). PrintBashCompletion() gathers word lists and ready-made case arms
 * from those tables, then puts each at its mark in a copy of kScript. Offering() gives the bash
 * command that fills COMPREPLY for one kind of word. The completing itself is done later by bash
 * from the printed text alone, so a change of the tables shows only once the script is printed
 * again.
 */
#include "completion.h"

#include <orvex/preference.h>

#include <string>
#include <vector>

#include "output.h"
#include "verbs.h"

namespace orvex {
namespace tool {

using pref::FieldKind;
using pref::FieldSpec;
using pref::Preference;

namespace {

// The script, with @NAME@ marks for what the verb table and the schema
// give. bash splits "--user=al" and "KEY=VAL" at the '=' (it is in
// COMP_WORDBREAKS), so the word before a lone "=" is the option or key it
// belongs to. Options go before or after the verb, as the tool takes them,
// and "--" ends them.
constexpr char kScript[] =
    R"(# bash completion for orvex-pref, generated from its verbs and the preference schema
_orvex_pref() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev= verb= equals= ended= word i
  local keys="@KEYS@" flags="@FLAGS@"
  local verbs="@VERBS@"
  local options="@OPTIONS@"
  COMPREPLY=()
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $cur == = ]]; then
    cur= equals=1
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]} equals=1
  fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $ended ]]; then
      [[ " $verbs " == *" $word "* ]] && verb=$word
      break
    fi
    case $word in
      --) ended=1;;
      @VALUED@)
        [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++))
        ((i++));;
      -*) ;;
      *) if [[ " $verbs " == *" $word "* ]]; then verb=$word; break; fi;;
    esac
  done
  if [[ ! $ended ]]; then
    for ((; i < COMP_CWORD; i++)); do [[ ${COMP_WORDS[i]} == -- ]] && ended=1; done
  fi
  if [[ ! $ended ]]; then
    case $prev in
@VALUES@
    esac
  fi
  if [[ $equals ]]; then
    [[ $verb == set && " $flags " == *" $prev "* ]] && COMPREPLY=($(compgen -W "true false" -- "$cur"))
    return
  fi
  if [[ $cur == -* && ! $ended ]]; then
    local more=
    case $verb in
@MORE@
    esac
    COMPREPLY=($(compgen -W "$options $more" -- "$cur"))
    return
  fi
  case $verb in
    '') COMPREPLY=($(compgen -W "$verbs" -- "$cur"));;
@OPERANDS@
  esac
}
complete -F _orvex_pref orvex-pref
)";

// Fills the first place where `mark` stands and no other, so kScript has each mark once. For a
// mark that is not in the text, find() gives npos and replace() throws std::out_of_range.
void Replace(std::string* text, const std::string& mark, const std::string& with) {
  text->replace(text->find(mark), mark.size(), with);
}

// The separator goes between words only: "a" and "b" with "|" give "a|b", which fits a case
// pattern as it is.
std::string Joined(const std::vector<std::string>& words, const char* separator) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
}

// What bash runs to offer the words of `offer`; empty for nothing.
std::string Offering(Offer offer) {
  // No answer ends in ";;", so that the caller can add "; return;;" or ";;" itself. `$cur` and
  // `$keys` are left for bash to expand; they are locals of _orvex_pref.
  switch (offer) {
    case Offer::kNothing:
      break;
    case Offer::kUsers:
      return "COMPREPLY=($(compgen -u -- \"$cur\"))";
    case Offer::kFiles:
      // The error output of compopt is dropped and a ';' follows it, so the names are offered even
      // where compopt fails.
      return "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))";
    case Offer::kKeys:
      return "COMPREPLY=($(compgen -W \"$keys\" -- \"$cur\"))";
    case Offer::kAssignments:
      // `-S =` ends each key with '=', and nospace keeps bash from adding a blank, so that the
      // value can be typed straight after it.
      return "compopt -o nospace 2>/dev/null; COMPREPLY=($(compgen -S = -W \"$keys\" -- "
             "\"$cur\"))";
  }
  return "";
}

// The names of `option` as an alternative of a case pattern.
std::string Names(const OptionSpec& option) {
  return option.short_name ? std::string(option.short_name) + "|" + option.name : option.name;
}

}  // namespace

void PrintBashCompletion() {
  std::vector<std::string> keys, flags, verbs, options, valued, values, more, operands;
  for (const FieldSpec& field : Preference::Fields()) {
    keys.emplace_back(field.key);
    if (field.kind == FieldKind::kFlag) flags.emplace_back(field.key);
  }
  auto add_value = [&](const OptionSpec& option) {
    // An option without a value must stay out of `valued`: the script skips the word after each
    // option listed there, and would miss a verb that follows.
    if (!option.value) return;
    valued.push_back(Names(option));
    // The return stands even where nothing is offered; without it the script would go on and offer
    // verbs or operands in the place of the value.
    values.push_back("      " + Names(option) + ") " + Offering(option.offer) +
                     (option.offer == Offer::kNothing ? "" : "; ") + "return;;");
  };
  for (const OptionSpec& option : CommonOptions()) {
    options.emplace_back(option.name);
    add_value(option);
  }
  for (const VerbSpec& verb : Verbs()) {
    // The options of an unlisted verb are left out with it, so the script does not know which of
    // them take a value.
    if (!verb.listed) continue;
    verbs.emplace_back(verb.name);
    std::vector<std::string> own;
    for (const OptionSpec& option : verb.options) {
      own.emplace_back(option.name);
      add_value(option);
    }
    // A lone "-" matches the script's test for words that begin with a dash, so it is offered
    // among the verb's options and not its operands.
    if (verb.operands.dash) own.emplace_back("-");
    if (!own.empty())
      more.push_back("      " + std::string(verb.name) + ") more=\"" + Joined(own, " ") + "\";;");
    const std::string offer = Offering(verb.operands.offer);
    if (verb.operands.count != OperandSpec::Count::kNone && !offer.empty()) {
      operands.push_back("    " + std::string(verb.name) + ") " + offer + ";;");
    }
  }
  std::string script = kScript;
  Replace(&script, "@KEYS@", Joined(keys, " "));
  Replace(&script, "@FLAGS@", Joined(flags, " "));
  Replace(&script, "@VERBS@", Joined(verbs, " "));
  Replace(&script, "@OPTIONS@", Joined(options, " "));
  Replace(&script, "@VALUED@", Joined(valued, "|"));
  Replace(&script, "@VALUES@", Joined(values, "\n"));
  Replace(&script, "@MORE@", Joined(more, "\n"));
  Replace(&script, "@OPERANDS@", Joined(operands, "\n"));
  Out(script);
}

}  // namespace tool
}  // namespace orvex
