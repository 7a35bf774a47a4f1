#!/usr/bin/env bash
# Installs the build in BUILD_DIR under a scratch DESTDIR, as a user would
# (prefix /usr/local) and as a distribution's packager would (prefix /usr),
# each with --strip, and checks what lands where; then the uninstall target
# must leave the scratch folder as it found it: none of the files, none of
# the folders that the install made, and the folder that was there before.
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

  DESTDIR="$root" cmake --build "$build" --target uninstall >/dev/null
  left="$(cd "$root" && find . | sort)"
  [ "$left" = "$before" ] || fail "uninstall under $prefix left:"$'\n'"$left"
  echo "check_install: uninstalled under $prefix, the folder that was there before kept"
  rm -rf "$root"
done
