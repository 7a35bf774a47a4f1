#!/usr/bin/env bash
# Runs a command (the end-to-end cases) while a fresh wine prefix and its
# wineserver are up, so that every run of the Windows program through
# TRACKLOOM_RUNNER starts in about a tenth of a second and prints nothing but
# its own console. The prefix is removed afterwards.
#
#   TRACKLOOM_EXE=trackloom.exe TRACKLOOM_READ_EXE=trackloom-read.exe \
#     TRACKLOOM_RUNNER=/usr/lib/wine/wine64 \
#     tests/run_under_wine.sh trackloom_tests --gtest_filter='*EndToEnd*'
#
# Without wine or the Windows program the test is SKIPPED (exit status 77,
# the test's SKIP_RETURN_CODE), except in CI (CI=true), where it fails.
set -uo pipefail

skip() {
  if [ "${CI:-}" = true ]; then
    echo "$* (CI needs the Windows part)" >&2
    exit 1
  fi
  echo "SKIPPED: $*" >&2
  exit 77
}
if [ ! -x "${TRACKLOOM_RUNNER:-}" ]; then
  skip "wine was not found (Debian package wine64); install it and configure again"
fi
if [ ! -f "${TRACKLOOM_EXE:-}" ]; then
  skip "no Windows program at '${TRACKLOOM_EXE:-}': build it first with" \
    "cmake --workflow --preset windows"
fi

if [ -n "${TRACKLOOM_READ_EXE:-}" ] && [ ! -f "$TRACKLOOM_READ_EXE" ]; then
  skip "no Windows program at '$TRACKLOOM_READ_EXE': build it first with" \
    "cmake --workflow --preset windows"
fi

# Debian keeps wineserver beside the wine64 loader, in /usr/lib/wine.
wineserver="$(dirname "$TRACKLOOM_RUNNER")/wineserver"
[ -x "$wineserver" ] || wineserver=wineserver

WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/trackloom-wine-XXXXXX")"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml,winemenubuilder.exe=d'
# Wine translates names between Linux and Windows in the character set of the
# locale; in UTF-8 every name that is valid UTF-8 passes unchanged.
export LC_ALL=C.UTF-8
# Wine's own messages go to a log in the prefix, and its input is an empty
# file there: nothing of the machine's is touched.
log="$WINEPREFIX/wine.log"
empty="$WINEPREFIX/empty"
: >"$empty"
# Wine's own steps each have a time limit (timeout kills the step's whole
# process group), so that a wine that hangs fails the test in minutes; the
# runs of the program have their own (tests/program_runner.h).
limited() { timeout -k 10 120 "$@"; }
trap 'limited "$wineserver" -k <"$empty" >>"$log" 2>&1; rm -rf "$WINEPREFIX"' EXIT

# A server kept up for the whole run: without it the wine services started by
# the first program inherit its standard output and hold the capturing pipe
# open for seconds after it ends. Creating the prefix prints a few harmless
# lines whatever WINEDEBUG says, hence the redirections.
limited "$wineserver" -p <"$empty" >>"$log" 2>&1
if ! limited "$TRACKLOOM_RUNNER" wineboot --init <"$empty" >>"$log" 2>&1; then
  echo "wine could not create its prefix in $WINEPREFIX:" >&2
  cat "$log" >&2
  exit 1
fi

"$@"
