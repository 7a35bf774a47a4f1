#!/usr/bin/env bash
# Installs the build in BUILD_DIR under a scratch DESTDIR, as a user would
# (prefix /usr/local) and as a distribution's packager would (prefix /usr),
# each with --strip, and checks what lands where; then the uninstall target
# must leave the scratch folder as it found it: none of the files, none of
# the folders that the install made, and the folder that was there before.
# Last, an uninstall under another DESTDIR than its install's must remove
# nothing.
#
#   tools/check_install.sh out/release
set -euo pipefail
cd "$(dirname "$0")/.."

build="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check_install: $*" >&2
  exit 1
}

# The files that the README says an install puts under the prefix: the
# code block under "<!-- tested: installed -->".
listed="$(sed -n '/^<!-- tested: installed -->$/,/^```$/p' README.md | sed '1,2d;$d' | sort)"
[ -n "$listed" ] || fail "README.md has no list of installed files under <!-- tested: installed -->"

for prefix in /usr/local /usr; do
  root="$scratch/root"
  # A folder that was there before the install, empty, must stay.
  mkdir -p "$root$prefix/share/man"
  before="$(cd "$root" && find . | sort)"
  DESTDIR="$root" cmake --install "$build" --prefix "$prefix" --strip >/dev/null
  program="$root$prefix/bin/trackloom"
  [ -x "$program" ] || fail "no $program"
  file "$program" | grep -q ', stripped' || fail "$program is not stripped: $(file "$program")"
  [ -f "$root$prefix/share/man/man1/trackloom.1" ] || fail "no manual page under $prefix"
  [ -f "$root$prefix/share/doc/trackloom/CHANGELOG.md" ] || fail "no changelog under $prefix"
  licence="$root$prefix/share/doc/trackloom/LICENSE"
  if [ "$prefix" = /usr ]; then
    [ ! -e "$licence" ] || fail "the install under /usr put LICENSE where Debian keeps copyright"
  else
    cmp -s LICENSE "$licence" || fail "the install under $prefix has no LICENSE"
  fi
  echo "check_install: installed under $prefix:" $(cd "$root" && find . -type f | sort)
  expected="$listed"
  [ "$prefix" != /usr ] || expected="$(grep -v '/LICENSE$' <<<"$listed")"
  # The offline page comes from the web build, which a machine without
  # Emscripten does not make (tools/check.sh builds it first where it can).
  [ -f out/web/web/trackloom.html ] || expected="$(grep -v '/trackloom\.html$' <<<"$expected")"
  installed="$(cd "$root$prefix" && find . -type f | sed 's:^\./::' | sort)"
  [ "$installed" = "$expected" ] ||
    fail "the install under $prefix is not the README's list:"$'\n'"$(diff <(echo "$expected") <(echo "$installed"))"

  DESTDIR="$root" cmake --build "$build" --target uninstall >/dev/null
  left="$(cd "$root" && find . | sort)"
  [ "$left" = "$before" ] || fail "uninstall under $prefix left:"$'\n'"$left"
  echo "check_install: uninstalled under $prefix, the folder that was there before kept"
  rm -rf "$root"
done

# The uninstall removes only what the install it follows installed: after an
# install under one DESTDIR, an uninstall without DESTDIR or under another
# is refused and removes nothing, not the decoys that stand at the same
# paths outside the staging folder (with --prefix /usr, a distribution's
# files). The prefix lies in the scratch folder, so that the decoys do too.
prefix="$scratch/prefix"
# True when the refused uninstall's message, which CMake folds, says TEXT.
said_why() { tr -s ' \n' '  ' <"$scratch/refused.log" | grep -qF "$1"; }
stage="$scratch/stage"
other="$scratch/other"
decoys=("$prefix/bin/trackloom" "$other$prefix/bin/trackloom")
for decoy in "${decoys[@]}"; do
  mkdir -p "$(dirname "$decoy")"
  echo decoy >"$decoy"
done
DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null
staged="$(cd "$stage" && find . | sort)"
for destdir in "" "$other"; do
  if DESTDIR="$destdir" cmake --build "$build" --target uninstall >"$scratch/refused.log" 2>&1; then
    fail "an uninstall with DESTDIR='$destdir' after an install with DESTDIR=$stage was not refused"
  fi
  said_why "was made with DESTDIR=$stage" ||
    fail "the refused uninstall with DESTDIR='$destdir' does not say why:"$'\n'"$(cat "$scratch/refused.log")"
  for decoy in "${decoys[@]}"; do
    [ "$(cat "$decoy")" = decoy ] || fail "an uninstall with DESTDIR='$destdir' removed $decoy"
  done
  [ "$(cd "$stage" && find . | sort)" = "$staged" ] ||
    fail "a refused uninstall with DESTDIR='$destdir' changed the staging folder"
done
DESTDIR="$stage" cmake --build "$build" --target uninstall >/dev/null
[ -z "$(find "$stage" -type f)" ] || fail "the uninstall under DESTDIR=$stage left:"$'\n'"$(find "$stage" -type f)"
for decoy in "${decoys[@]}"; do
  [ "$(cat "$decoy")" = decoy ] || fail "the uninstall under DESTDIR=$stage removed $decoy"
done
echo "check_install: an uninstall under another DESTDIR than the install's, or none, is refused;" \
  "under the same one it removes the staged files alone"

# And the other way round: after an install without DESTDIR, an uninstall
# under one is refused.
decoy="$stage$prefix/bin/trackloom"
mkdir -p "$(dirname "$decoy")"
echo decoy >"$decoy"
cmake --install "$build" --prefix "$prefix" >/dev/null
if DESTDIR="$stage" cmake --build "$build" --target uninstall >"$scratch/refused.log" 2>&1; then
  fail "an uninstall with DESTDIR=$stage after an install without DESTDIR was not refused"
fi
said_why "was made with no DESTDIR" ||
  fail "the refused uninstall does not say why:"$'\n'"$(cat "$scratch/refused.log")"
[ "$(cat "$decoy")" = decoy ] || fail "an uninstall with DESTDIR=$stage removed $decoy"
cmake --build "$build" --target uninstall >/dev/null
[ ! -e "$prefix/bin/trackloom-read" ] || fail "the uninstall without DESTDIR left $prefix/bin/trackloom-read"
echo "check_install: after an install without DESTDIR, an uninstall under one is refused"
