#!/usr/bin/env bash
# Builds Trackloom and runs every test: the command that CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset ci

# The benchmarks must keep compiling; one short run of each shows that they
# still run. Nothing here checks a time.
cmake --workflow --preset bench
out/bench/bench/trackloom_benchmarks --benchmark_min_time=0.01

# Packages are built afresh below, into out/packages.
rm -rf out/packages

# The Windows build: trackloom.exe cross-built with MinGW-w64 and packed as a
# .zip, then the end-to-end cases run against it under wine (test label
# "wine"). Without the two Debian packages this part is skipped, except in CI.
windows=
if command -v x86_64-w64-mingw32-g++-posix >/dev/null &&
  { [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || command -v wine >/dev/null; }; then
  cmake --workflow --preset windows
  ctest --preset wine
  windows=windows
elif [ "${CI:-}" = true ]; then
  echo "check.sh: CI needs g++-mingw-w64-x86-64-posix and wine64 for the Windows build" >&2
  exit 1
else
  echo "check.sh: SKIPPED the Windows build and its tests under wine:" \
    "install g++-mingw-w64-x86-64-posix and wine64 to run them" >&2
fi

# The Linux packages (.tar.gz, .deb) of the release build, then the contents
# of every package built: program and manual page inside, and the program of
# the .tar.gz and of the .deb (unpacked with dpkg -x) starts.
cmake --workflow --preset release
tools/check_packages.sh $windows
