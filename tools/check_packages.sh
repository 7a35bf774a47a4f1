#!/usr/bin/env bash
# Checks the packages in out/packages: the Linux .tar.gz and .deb hold the
# two programs, their manual pages, the licence and the changelog, and in
# each trackloom starts and prints the banner and trackloom-read its version;
# lintian finds nothing wrong with the .deb but its missing contact address;
# with the argument "windows", the .zip holds trackloom.exe, with the banner's
# version in its version resource, and trackloom-read.exe, the manual pages as
# HTML, the licence, the changelog, the batch files on which disks and HFE
# files are dropped and a README.txt, each text with Windows line ends, the
# pages those for Windows users (tools/check_manual_html.cmake). Every
# package holds the offline page trackloom.html, the one that out/web/web
# holds. In every package the entries are in name order, those of the
# tarballs owned by root, and no gzip stream stores a name or a time, so
# that a rebuild can give the same file.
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

# Fails unless the names listed on standard input are in name order, by
# bytes, a folder before what it holds (its trailing / left out).
expect_name_order() {
  local names
  names="$(sed 's:/$::')"
  [ "$names" = "$(LC_ALL=C sort <<<"$names")" ] || fail "$1: the entries are not in name order:"$'\n'"$names"
  echo "$1: entries in name order"
}

# Fails unless every entry of the listing of `tar --numeric-owner -tv` on
# standard input is owned by user 0 and group 0.
expect_root_owner() {
  local others
  others="$(awk '$2 != "0/0"')"
  [ -z "$others" ] || fail "$1: entries not owned by root:"$'\n'"$others"
  echo "$1: entries owned by root"
}

# Fails unless each gzip file stores neither a name nor a time in its header:
# its flags and its time, bytes 3 to 7, are zero.
expect_plain_gzip() {
  local header
  for file in "$@"; do
    header="$(od -An -tx1 -N8 "$file" | tr -d ' \n')"
    [ "$header" = 1f8b080000000000 ] || fail "$file: its gzip header $header stores a name or a time"
  done
  echo "gzip headers without a name or a time: ${*##*/}"
}

# Fails unless the program prints the banner and exits with 0.
expect_banner() {
  local output
  output="$("$1")" || fail "$1 exited with $?"
  grep -q "^Trackloom v1\.70\.24\.1204 'Velkor' Edition" <<<"$output" ||
    fail "$1 printed no banner: $output"
  echo "$1: prints the banner"
}

# Fails unless trackloom-read prints its version and exits with 0.
expect_read_version() {
  local output
  output="$("$1" --version)" || fail "$1 --version exited with $?"
  [ "$output" = "trackloom-read 1.70.24" ] || fail "$1 --version printed: $output"
  echo "$1: prints its version"
}

tgz="$(package 'trackloom-*-Linux.tar.gz')"
cmake -E tar tf "$tgz" | expect_entries "$tgz" '/bin/trackloom$' '/share/man/man1/trackloom\.1$' \
  '/bin/trackloom-read$' '/share/man/man1/trackloom-read\.1$' \
  '/share/doc/trackloom/LICENSE$' '/share/doc/trackloom/CHANGELOG\.md$' \
  '/share/trackloom/trackloom\.html$'
tar -tzf "$tgz" | expect_name_order "$tgz"
tar --numeric-owner -tvzf "$tgz" | expect_root_owner "$tgz"
mkdir "$scratch/tgz"
tar -xzf "$tgz" -C "$scratch/tgz"
expect_banner "$(echo "$scratch"/tgz/trackloom-*/bin/trackloom)"
cmp out/web/web/trackloom.html "$(echo "$scratch"/tgz/trackloom-*/share/trackloom/trackloom.html)" ||
  fail "$tgz: its trackloom.html is not the web build's"
expect_read_version "$(echo "$scratch"/tgz/trackloom-*/bin/trackloom-read)"

deb="$(package 'trackloom_*.deb')"
dpkg-deb --contents "$deb" |
  expect_entries "$deb" ' \./usr/bin/trackloom$' ' \./usr/share/man/man1/trackloom\.1\.gz$' \
    ' \./usr/bin/trackloom-read$' ' \./usr/share/man/man1/trackloom-read\.1\.gz$' \
    ' \./usr/share/doc/trackloom/copyright$' ' \./usr/share/doc/trackloom/changelog\.gz$' \
    ' \./usr/share/trackloom/trackloom\.html$'
dpkg-deb --field "$deb" Package Version Section Priority Depends
dpkg -x "$deb" "$scratch/root"
expect_banner "$scratch/root/usr/bin/trackloom"
expect_read_version "$scratch/root/usr/bin/trackloom-read"
dpkg-deb --fsys-tarfile "$deb" | tar -t | expect_name_order "$deb"
for tarball in control data; do
  ar p "$deb" "$tarball.tar.gz" >"$scratch/$tarball.tar.gz"
  tar --numeric-owner -tvzf "$scratch/$tarball.tar.gz" | expect_root_owner "$deb $tarball.tar.gz"
done
expect_plain_gzip "$tgz" "$scratch"/control.tar.gz "$scratch"/data.tar.gz \
  "$scratch"/root/usr/share/doc/trackloom/changelog.gz "$scratch"/root/usr/share/man/man1/trackloom.1.gz \
  "$scratch"/root/usr/share/man/man1/trackloom-read.1.gz

if [ "${1:-}" = windows ]; then
  zip="$(package 'trackloom-*-win64.zip')"
  cmake -E tar tf "$zip" | expect_entries "$zip" '/bin/trackloom\.exe$' '/bin/trackloom-read\.exe$' \
    '/share/doc/trackloom/trackloom\.1\.html$' '/share/doc/trackloom/trackloom-read\.1\.html$' \
    '/share/doc/trackloom/LICENSE$' '/share/doc/trackloom/CHANGELOG\.md$' \
    '/Convert dropped disks\.bat$' '/Read back dropped disks\.bat$' '/README\.txt$' '^trackloom-[^/]*/trackloom\.html$'
  cmake -E tar tf "$zip" | expect_name_order "$zip"
  mkdir "$scratch/zip"
  (cd "$scratch/zip" && cmake -E tar xf "$OLDPWD/$zip")
  # Windows reads neither roff nor bare line feeds in a batch file, and
  # Notepad before Windows 10 version 1809 shows a text of bare line feeds
  # as one line: every text file of the .zip ends each line in CR LF.
  ! cmake -E tar tf "$zip" | grep -q '/share/man/' || fail "$zip holds a roff manual page"
  for text in "$scratch"/zip/*/README.txt "$scratch"/zip/*/*.bat \
    "$scratch"/zip/*/share/doc/trackloom/LICENSE "$scratch"/zip/*/share/doc/trackloom/CHANGELOG.md; do
    [ -s "$text" ] || fail "$text is missing or empty"
    [ "$(grep -c $'\r$' "$text")" = "$(wc -l <"$text")" ] ||
      fail "$text has a line that does not end in CR LF"
    [ "$(tail -c 1 "$text" | od -An -tx1 | tr -d ' ')" = 0a ] ||
      fail "$text does not end with a line end"
  done
  # The pages are those for Windows users, every list row whole.
  for page in trackloom.1 trackloom-read.1; do
    html="$(echo "$scratch"/zip/*/share/doc/trackloom/$page.html)"
    grep -q '^<html>' "$html" || fail "$zip: its manual page $page is not HTML"
    cmake -DHTML="$html" -DSYSTEM=windows -P tools/check_manual_html.cmake ||
      fail "$zip: its manual page $page is not the one for Windows"
  done
  # Explorer shows the version of the resource: the banner's.
  version="$(sed -n "s/^Trackloom v\([0-9.]*\) .*/\1/p" <<<"$("$scratch/root/usr/bin/trackloom")")"
  resource="$(x86_64-w64-mingw32-windres -i "$scratch"/zip/*/bin/trackloom.exe -O rc)"
  grep -q "FILEVERSION ${version//./, }\$" <<<"$resource" &&
    grep -q "VALUE \"FileVersion\", \"$version\"" <<<"$resource" &&
    grep -q "VALUE \"ProductVersion\", \"$version\"" <<<"$resource" ||
    fail "trackloom.exe's version resource does not give the banner's version $version:"$'\n'"$resource"
  echo "$zip: HTML manual pages, batch files, README.txt, LICENSE and CHANGELOG.md with CR LF, version resource $version"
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
