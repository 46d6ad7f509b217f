#!/usr/bin/env bash
# The tool's bash completion in a real bash: the script the tool prints is
# sourced, registered for orvex-pref, and its function driven the way
# readline drives it, with COMP_WORDS and COMP_CWORD, for every verb and
# option that the tool's --help lists and for a table of command lines.
# Usage: check_completion.sh TOOL
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
touch "$work/files/changes.json" "$work/files/dump.json"
"$tool" completion > "$work/orvex-pref.bash"

# shellcheck disable=SC1091
source "$work/orvex-pref.bash"
registered=$(complete -p orvex-pref)
[ "$registered" = "complete -F _orvex_pref orvex-pref" ] || {
  echo "registered as: $registered"
  exit 1
}

# The verbs and options of the tool's verb table, through its --help: the
# first column of each entry of a section.
section() { sed -n "/^$1/,/^\$/p" | tail -n +2; }
first_column() { sed -En 's/^  ([^ ].*)/\1/p' | sed -E 's/  .*//'; }
sorted() { tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort -u | paste -sd ' '; }
help=$("$tool" --help)
verbs=$(printf '%s\n' "$help" | section 'Verbs:' | first_column | awk '{print $1}' | sorted)
common=$(printf '%s\n' "$help" | section 'Options, before' | first_column |
  grep -o -- '--[a-z][a-z-]*' | paste -sd ' ')
[ "$(printf '%s\n' "$verbs" | wc -w)" -ge 13 ] || {
  echo "no verbs found in $tool --help"
  exit 1
}
keys="enable_history hide_orvex_index_prompt hide_searchnow_index_prompt max_fragment_num \
max_history_num"
d=$work/files

# What bash offers for the line, words split as readline splits them ("=" is
# a word of its own); the last word is the one completed.
offers() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _orvex_pref
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
}

failures=0
# check EXPECTED WORDS...: exactly EXPECTED (sorted, space-separated).
check() {
  local expected=$1
  shift
  local got
  got=$(offers "$@")
  if [ "$got" != "$expected" ]; then
    echo "'$*': offered '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
}
# check_has WORD WORDS...: WORD among the offers.
check_has() {
  local wanted=$1
  shift
  if [[ " $(offers "$@") " != *" $wanted "* ]]; then
    echo "'$*': '$wanted' not offered"
    failures=$((failures + 1))
  fi
}

# Each verb is offered, and after it every option that it takes: those of
# every verb, its own, and "-" where it reads standard input.
check "$verbs" orvex-pref ""
for verb in $verbs; do
  verb_help=$("$tool" "$verb" --help)
  own=$(printf '%s\n' "$verb_help" | section "Options of $verb:" | first_column |
    { grep -o -- '--[a-z][a-z-]*' || true; } | paste -sd ' ')
  dash=
  printf '%s\n' "$verb_help" | grep -q '^Usage: .*|-\($\|[] ]\)' && dash=-
  check "$(echo "$common $own $dash" | sorted)" orvex-pref "$verb" -
  check_has "$verb" orvex-pref "${verb:0:2}"
done
check "$verbs" orvex-pref --lock-timeout 5 ""
check "$verbs" orvex-pref --user = root ""
check "describe dump" orvex-pref d
check "--lock-timeout" orvex-pref --lock
check "--version" orvex-pref --v
check "--uid --user" orvex-pref --u
check "" orvex-pref --uid ""
check "" orvex-pref --lock-timeout ""
check "" orvex-pref --jobs ""
check_has root orvex-pref --user ro
check_has root orvex-pref --user = ro
check_has root orvex-pref show --user ro
check "--changed" orvex-pref show --ch
check "--json" orvex-pref get max_history_num --js
check "max_history_num" orvex-pref get max_h
check "max_fragment_num" orvex-pref --uid 1000 describe max_f
check "$keys" orvex-pref reset ""
check "--all --all-users" orvex-pref reset --al
check "enable_history=" orvex-pref set en
check "hide_orvex_index_prompt= hide_searchnow_index_prompt=" orvex-pref set hide
check "false true" orvex-pref set enable_history = ""
check "true" orvex-pref set hide_orvex_index_prompt = t
check "" orvex-pref set max_history_num = ""
check "$d/changes.json" orvex-pref apply "$d/c"
check_has - orvex-pref apply -
check "$d/dump.json" orvex-pref load "$d/d"
check "$d/changes.json $d/dump.json" orvex-pref check "$d/"
check "--check" orvex-pref policy --ch
check "$d/dump.json" orvex-pref policy --check "$d/d"
check "$d/dump.json" orvex-pref policy --check = "$d/d"
check "--output" orvex-pref dump --out
check "$d/dump.json" orvex-pref dump -o "$d/d"
# "--" ends the options: a verb after it, then only its arguments.
check "show" orvex-pref --uid 1000 -- sh
check "" orvex-pref -- show --ch
check "$d/changes.json" orvex-pref -- check "$d/c"
check "$keys" orvex-pref get -- ""

[ "$failures" -eq 0 ] || exit 1
echo "completion: every case offered what it should"
