#!/usr/bin/env bash
# Checks the packages in out/packages: the Linux .tar.gz and .deb hold the
# program, the manual page, the licence and the changelog, and the program in
# each starts and prints the banner; lintian finds nothing wrong with the .deb
# but its missing contact address; with the argument "windows", the .zip holds
# trackloom.exe and the same documents too.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=out/packages
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check_packages: $*" >&2
  exit 1
}

# The one package matching the pattern.
package() {
  local matches=("$packages"/$1)
  [ ${#matches[@]} -eq 1 ] && [ -f "${matches[0]}" ] || fail "expected one $1 in $packages"
  echo "${matches[0]}"
}

# Fails unless the listing on standard input has a line matching each pattern.
expect_entries() {
  local name="$1" listing
  shift
  listing="$(cat)"
  for pattern in "$@"; do
    grep -Eq "$pattern" <<<"$listing" || fail "$name lacks an entry matching $pattern"
  done
  echo "$name: $(wc -l <<<"$listing") entries, $* present"
}

# Fails unless the program prints the banner and exits with 0.
expect_banner() {
  local output
  output="$("$1")" || fail "$1 exited with $?"
  grep -q "^Trackloom v1\.70\.24\.1204 'Velkor' Edition" <<<"$output" ||
    fail "$1 printed no banner: $output"
  echo "$1: prints the banner"
}

tgz="$(package 'trackloom-*-Linux.tar.gz')"
cmake -E tar tf "$tgz" | expect_entries "$tgz" '/bin/trackloom$' '/share/man/man1/trackloom\.1$' \
  '/share/doc/trackloom/LICENSE$' '/share/doc/trackloom/CHANGELOG\.md$'
mkdir "$scratch/tgz"
tar -xzf "$tgz" -C "$scratch/tgz"
expect_banner "$(echo "$scratch"/tgz/trackloom-*/bin/trackloom)"

deb="$(package 'trackloom_*.deb')"
dpkg-deb --contents "$deb" |
  expect_entries "$deb" ' \./usr/bin/trackloom$' ' \./usr/share/man/man1/trackloom\.1\.gz$' \
    ' \./usr/share/doc/trackloom/copyright$' ' \./usr/share/doc/trackloom/changelog\.gz$'
dpkg-deb --field "$deb" Package Version Section Priority Depends
dpkg -x "$deb" "$scratch/root"
expect_banner "$scratch/root/usr/bin/trackloom"

if [ "${1:-}" = windows ]; then
  zip="$(package 'trackloom-*-win64.zip')"
  cmake -E tar tf "$zip" | expect_entries "$zip" '/bin/trackloom\.exe$' '/share/man/man1/trackloom\.1$' \
    '/share/doc/trackloom/LICENSE$' '/share/doc/trackloom/CHANGELOG\.md$'
fi

# lintian judges the .deb by Debian's policy. The project has no published
# address yet, which the Maintainer field shows (malformed-contact); any
# other error or warning fails the check. The overrides the package ships
# (cmake/lintian/) say why each is there.
if command -v lintian >/dev/null; then
  report="$(lintian --fail-on none "$deb")" || fail "lintian could not check $deb"
  echo "lintian $deb:"
  echo "${report:-  (nothing)}"
  unexpected="$(grep -E '^[EW]: ' <<<"$report" |
    grep -Ev '^E: trackloom: malformed-contact Maintainer ' ||
    true)"
  [ -z "$unexpected" ] || fail "lintian finds fault with $deb:"$'\n'"$unexpected"
elif [ "${CI:-}" = true ]; then
  fail "CI needs lintian to check $deb"
else
  echo "check_packages: SKIPPED lintian on $deb: install lintian to run it" >&2
fi
