#!/usr/bin/env bash
# The manual pages as man shows them: each renders without a warning at the
# usual width, has the sections a reference has, and carries the tool's
# version; orvex-pref(1) names every verb and every option that the tool's
# own --help lists, so that a new option cannot go undocumented.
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

# The page's text with roff's escaped hyphens plain, and its VERBS section.
text=$(sed 's/\\-/-/g' "$tool_page")
verbs_section=$(printf '%s\n' "$text" | sed -n '/^\.SH VERBS/,/^\.SH /p')
options_section=$(printf '%s\n' "$text" | sed -n '/^\.SH OPTIONS/,/^\.SH /p')

options_of() { "$tool" "$@" --help | grep -o -- '--[a-z][a-z-]*' | sort -u; }
verbs=$("$tool" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
[ -n "$verbs" ] || fail "no verbs found in $tool --help"
for option in $(options_of); do
  printf '%s\n' "$options_section" | grep -Eq -- "^\.B[IR]? (.* )?$option([^a-z-]|$)" ||
    fail "orvex-pref(1): OPTIONS has no entry for $option"
done
for verb in $verbs; do
  printf '%s\n' "$verbs_section" | grep -Eq "^\.B[IR]? $verb([^a-z-]|$)" ||
    fail "orvex-pref(1): VERBS has no entry for $verb"
  for option in $(options_of "$verb"); do
    [ "$option" = --help ] && continue
    printf '%s\n' "$verbs_section" | grep -Eq -- "$option([^a-z-]|$)" ||
      fail "orvex-pref(1): VERBS does not give $verb $option"
  done
done
# Each exit code of --help has its entry.
for code in $("$tool" --help | sed -n '/^Exit codes:/,$p' | awk 'NR > 1 {print $1}'); do
  printf '%s\n' "$text" | sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' | grep -qx "\.B $code" ||
    fail "orvex-pref(1): EXIT STATUS has no entry for $code"
done

[ "$failures" -eq 0 ] || exit 1
echo "manual pages: no warning; every section, verb, option and exit code there"
