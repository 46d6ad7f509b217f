#!/usr/bin/env bash
# The manual pages as man shows them: each renders without a warning at the
# usual width, has the sections a reference has, and carries the tool's
# version; orvex-pref(1) gives every verb as the tool's own --help gives it
# (the verb table's synopsis is the tag of the verb's entry), every option
# in OPTIONS and SYNOPSIS, and the verbs that --all-users takes, so that a
# new verb or option cannot go undocumented.
# Usage: check_man.sh TOOL MAN_DIR
set -euo pipefail
tool=$1
man_dir=$2
if ! command -v man >/dev/null; then
  echo "SKIP: man is not installed (Debian package man-db)"
  exit 77
fi
version=$("$tool" --version | awk '{print $NF}')
failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

# page SECTIONS...: renders the page and checks its .TH line and sections.
check_page() {
  local page=$1
  shift
  local warnings
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: man warns: $warnings"
  grep -q "^\.TH .* \"orvexpref $version\" " "$page" || fail "$page: .TH does not give version $version"
  for section in "$@"; do
    grep -qx "\.SH \"*$section\"*" "$page" || fail "$page: no section $section"
  done
}

tool_page=$man_dir/orvex-pref.1
check_page "$tool_page" NAME SYNOPSIS DESCRIPTION VERBS OPTIONS "EXIT STATUS" ENVIRONMENT FILES \
  EXAMPLES "SEE ALSO"
check_page "$man_dir/orvex-preference-policy.5" NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES \
  EXAMPLES "SEE ALSO"

# The page's text with roff's escaped hyphens plain, and its sections.
text=$(sed 's/\\-/-/g' "$tool_page")
verbs_section=$(printf '%s\n' "$text" | sed -n '/^\.SH VERBS/,/^\.SH /p')
options_section=$(printf '%s\n' "$text" | sed -n '/^\.SH OPTIONS/,/^\.SH /p')
# The page as man shows it, on lines long enough that no tag is broken.
shown=$(MANWIDTH=400 LC_ALL=C.UTF-8 man -l "$tool_page" 2>/dev/null)
synopsis_shown=$(printf '%s\n' "$shown" | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p')
# The tag of each entry of VERBS, without the text that may follow it.
verb_tags=$(printf '%s\n' "$shown" | sed -n '/^VERBS/,/^OPTIONS/p' |
  sed -En 's/^ {7}([a-z].*)/\1/p' | sed -E 's/  .*//')

# What the tool's verb table gives, through --help: the section of a help
# text, and the first column of its entries.
section() { sed -n "/^$1/,/^\$/p" | tail -n +2; }
first_column() { sed -En 's/^  ([^ ].*)/\1/p' | sed -E 's/  .*//'; }
help=$("$tool" --help)
synopses=$(printf '%s\n' "$help" | section 'Verbs:' | first_column)
[ -n "$synopses" ] || fail "no verbs found in $tool --help"
options_of() {
  if [ $# -eq 0 ]; then
    printf '%s\n' "$help" | section 'Options, before' | first_column
  else
    "$tool" "$1" --help | section "Options of $1:" | first_column
  fi | grep -o -- '--[a-z][a-z-]*'
}
for option in $(options_of); do
  printf '%s\n' "$options_section" | grep -Eq -- "^\.B[IR]? (.* )?$option([^a-z-]|$)" ||
    fail "orvex-pref(1): OPTIONS has no entry for $option"
  printf '%s\n' "$synopsis_shown" | grep -q -- "$option" ||
    fail "orvex-pref(1): SYNOPSIS does not give $option"
done
while IFS= read -r synopsis; do
  verb=${synopsis%% *}
  printf '%s\n' "$verb_tags" | grep -qxF -- "$synopsis" ||
    fail "orvex-pref(1): VERBS has no entry '$synopsis', as --help gives it"
  for option in $(options_of "$verb"); do
    printf '%s\n' "$verbs_section" | grep -Eq -- "$option([^a-z-]|$)" ||
      fail "orvex-pref(1): VERBS does not give $verb $option"
  done
  # The SYNOPSIS line of --all-users names exactly the verbs that take it.
  all_users=$(printf '%s\n' "$synopsis_shown" | grep -- '--all-users')
  if "$tool" "$verb" --help | grep -q -- "^ *\(Usage: \)\?orvex-pref \[OPTIONS\] --all-users"; then
    [[ " ${all_users//[\{\}|]/ } " == *" $verb "* ]] ||
      fail "orvex-pref(1): SYNOPSIS does not give --all-users $verb"
  elif [[ " ${all_users//[\{\}|]/ } " == *" $verb "* ]]; then
    fail "orvex-pref(1): SYNOPSIS gives --all-users $verb, which the tool refuses"
  fi
done <<<"$synopses"
# Each exit code of --help has its entry.
for code in $("$tool" --help | sed -n '/^Exit codes:/,$p' | awk 'NR > 1 {print $1}'); do
  printf '%s\n' "$text" | sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' | grep -qx "\.B $code" ||
    fail "orvex-pref(1): EXIT STATUS has no entry for $code"
done

[ "$failures" -eq 0 ] || exit 1
echo "manual pages: no warning; every section, verb, option and exit code there"
