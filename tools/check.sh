#!/usr/bin/env bash
# Builds Trackloom and runs every test: the command that CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

# The last line says what ran, what was skipped and why, and that all passed.
# Each part that runs adds its name to `ran`; a part left out adds itself and
# its reason to `skipped`, and run_tests adds the tests that skipped
# themselves, with the reason that each gave.
ran=()
skipped=()
mkdir -p out
skipped_tests=out/check-skipped-tests.txt
: >"$skipped_tests"

# Runs ctest with the arguments after NAME and notes, under NAME, each test
# that skipped itself and the reason it gave (GoogleTest's line after
# "Skipped", or a script's "SKIPPED: reason"). The output of a test that
# passed is kept whole: the run under wine is one test of many cases.
run_tests() {
  local name="$1" junit="$PWD/out/check-tests-$1.xml"
  shift
  ctest "$@" --output-junit "$junit" --test-output-size-passed 16777216
  ran+=("$name tests")
  awk -v name="$name" '{ gsub(/&lt;/, "<"); gsub(/&gt;/, ">"); gsub(/&quot;/, "\""); gsub(/&apos;/, "\047"); gsub(/&amp;/, "\\&") }
    after_skip { print name "\t" $0 } { after_skip = /: Skipped$/ }
    sub(/^SKIPPED: /, "") { print name "\t" $0 }' "$junit" >>"$skipped_tests"
}

# The reasons that the tests gave for skipping, run by run, and then one
# line: "ran A, B; skipped: C (why); N tests skipped themselves in D (n),
# each for its reason above; all passed".
summarize() {
  local line counts
  if [ -s "$skipped_tests" ]; then
    echo "check.sh: the tests that skipped themselves, and why:"
    sort "$skipped_tests" | uniq -c | awk -F '\t' '{ split($1, f, " "); printf "  %s: %d x %s\n", f[2], f[1], $2 }'
    counts="$(cut -f 1 "$skipped_tests" | uniq -c | awk '{ printf "%s%s (%d)", (NR > 1 ? ", " : ""), $2, $1 }')"
    skipped+=("$(wc -l <"$skipped_tests") tests skipped themselves in $counts, each for its reason above")
  fi
  line="ran $(printf '%s, ' "${ran[@]}")"
  line="${line%, }"
  if [ ${#skipped[@]} -gt 0 ]; then
    line+="; skipped: $(printf '%s; ' "${skipped[@]}")"
    line="${line%; }"
  else
    line+="; nothing skipped"
  fi
  echo "check.sh: $line; all passed"
}

cmake --preset ci
cmake --build --preset ci
run_tests ci --preset ci

# clang brings the sanitizer build, the fuzz targets and the static checks;
# without it they are skipped, except in CI.
clang=
if command -v clang++ >/dev/null && command -v clang-tidy >/dev/null &&
  command -v clang-format >/dev/null; then
  clang=clang
elif [ "${CI:-}" = true ]; then
  echo "check.sh: CI needs clang, libclang-rt-14-dev, clang-tidy and clang-format" >&2
  exit 1
else
  echo "check.sh: SKIPPED the sanitizer build, the fuzzing and the static checks:" \
    "install clang libclang-rt-14-dev clang-tidy clang-format to run them" >&2
  skipped+=("asan, tsan, fuzz and static checks (no clang, clang-tidy or clang-format)")
fi

if [ -n "$clang" ]; then
  # The whole test suite again, with AddressSanitizer and
  # UndefinedBehaviorSanitizer in the tests and in the program they run.
  cmake --preset asan
  cmake --build --preset asan
  run_tests asan --preset asan

  # The tests of the SCP and flux readers again, with ThreadSanitizer in the
  # tests and in the program they run: an SCP file's track sides are read
  # on several cores at once.
  cmake --preset tsan
  cmake --build --preset tsan
  run_tests tsan --preset tsan

  # Fuzzing: each libFuzzer target runs for about a minute from its committed
  # seed corpus; the inputs it adds go to out/fuzz/corpus, never into the
  # seeds. A crash, a sanitizer report or a failed check stops it with a
  # non-zero status, which fails this script, and leaves the input under
  # out/fuzz/findings.
  cmake --preset fuzz
  cmake --build --preset fuzz
  mkdir -p out/fuzz/findings
  for target in cell_image_fuzzer:12928 name_rules_fuzzer:512 hfe_reader_fuzzer:8192 scp_reader_fuzzer:8192; do
    fuzzer=${target%%:*}
    mkdir -p "out/fuzz/corpus/$fuzzer"
    "out/fuzz/fuzz/$fuzzer" -max_total_time=60 -max_len="${target##*:}" -len_control=0 -timeout=30 \
      -print_final_stats=1 -artifact_prefix="out/fuzz/findings/$fuzzer-" \
      "out/fuzz/corpus/$fuzzer" "fuzz/corpus/$fuzzer"
  done
  ran+=("fuzz")
fi

# The benchmarks must keep compiling; one short run of each shows that they
# still run. Nothing here checks a time.
cmake --workflow --preset bench
out/bench/bench/trackloom_benchmarks --benchmark_min_time=0.01
ran+=("bench")

# The web page's module, built with Emscripten into out/web/web/, and the
# tests that start no program, run in WebAssembly under Node; then a few
# runs of its benchmark, so that it keeps working. Without Emscripten and
# Node this part is skipped, except in CI.
if command -v emcc >/dev/null && command -v node >/dev/null; then
  cmake --workflow --preset web
  node bench/web_benchmark.mjs out/web/web/trackloom.js 3
  ran+=("web build and its tests under Node")
elif [ "${CI:-}" = true ]; then
  echo "check.sh: CI needs emscripten and googletest for the web build" >&2
  exit 1
else
  echo "check.sh: SKIPPED the web build and its tests under Node:" \
    "install emscripten and googletest to run them" >&2
  skipped+=("the web build (no emscripten or node)")
fi

# The web page in headless Chromium, against the ci build's programs (test
# label browser), before the packages that carry its offline page. It
# needs the web build above, Chromium and tests/web/node_modules (npm ci
# --prefix tests/web), and reports itself skipped without them, except in
# CI, where it fails.
run_tests browser --test-dir out/ci -L browser --output-on-failure

# Packages are built afresh below, into out/packages.
rm -rf out/packages

# The Windows build: trackloom.exe cross-built with MinGW-w64 and packed as a
# .zip, then the end-to-end cases run against it under wine (test label
# "wine"). Without the two Debian packages this part is skipped, except in CI.
windows=
if command -v x86_64-w64-mingw32-g++-posix >/dev/null &&
  { [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || command -v wine >/dev/null; }; then
  cmake --workflow --preset windows
  ran+=("windows")
  run_tests wine --preset wine
  windows=windows
elif [ "${CI:-}" = true ]; then
  echo "check.sh: CI needs g++-mingw-w64-x86-64-posix and wine64 for the Windows build" >&2
  exit 1
else
  echo "check.sh: SKIPPED the Windows build and its tests under wine:" \
    "install g++-mingw-w64-x86-64-posix and wine64 to run them" >&2
  skipped+=("windows and wine (no MinGW-w64 or wine)")
fi

# The Linux packages (.tar.gz, .deb) of the release build, then the contents
# of every package built: program and manual page inside, and the program of
# the .tar.gz and of the .deb (unpacked with dpkg -x) starts.
cmake --workflow --preset release
tools/check_packages.sh $windows
ran+=("packages")
command -v lintian >/dev/null || skipped+=("lintian (not installed)")

# Installing and uninstalling the release build, as a user and as a packager.
tools/check_install.sh out/release
ran+=("install")

# The same packages again, bit for bit: the same commit configured, built and
# packed once more, minutes later, in folders of its own under out/again, so
# that neither a time nor a path can differ unseen. The first build took
# SOURCE_DATE_EPOCH from the last commit; this one is given it by hand. The
# programs are compared too, the .exe files as linked, before strip dates them.
rm -rf out/again
epoch="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}"
for preset in release $windows; do
  SOURCE_DATE_EPOCH="$epoch" cmake --preset "$preset" -B "out/again/$preset"
  cmake --build "out/again/$preset"
  SOURCE_DATE_EPOCH="$epoch" cpack --config "out/again/$preset/CPackConfig.cmake" -B out/again/packages
done
built=(out/release/trackloom out/release/trackloom-read out/packages/*.*)
[ -z "$windows" ] || built+=(out/windows/trackloom.exe out/windows/trackloom-read.exe)
for file in "${built[@]}"; do
  cmp "$file" "out/again/${file#out/}" ||
    { echo "check.sh: $file and its rebuild out/again/${file#out/} differ" >&2; exit 1; }
done
echo "check.sh: built again, the same bit for bit: ${built[*]}"
ran+=("rebuild")

# The plain build of the README on a machine without GoogleTest: configuring
# says that the tests are left out, and the program it builds converts the
# sample disk into the same HFE file as the ci build's.
rm -rf out/plain
cmake -S . -B out/plain -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1 | tee out/plain-configure.log
grep -q 'the tests are left out' out/plain-configure.log
cmake --build out/plain --parallel
out/plain/trackloom out/plain/sample.dsk sample.hfe
out/ci/trackloom out/ci/sample.dsk sample.hfe
cmp out/plain/sample.hfe out/ci/sample.hfe
ran+=("plain build")

if [ -n "$clang" ]; then
  # Static checks: every C++ file must be formatted as .clang-format says, and
  # clean under .clang-tidy, with the compile commands of the ci build (the
  # fuzz targets and the benchmarks: of their own builds).
  sources=$(find app image track hfe flux platform tests tools bench fuzz -name '*.cc' -o -name '*.h' | sort)
  clang-format --dry-run --Werror $sources
  # clang-tidy counts the warnings of the system headers that it hides.
  hide_counts() { grep -v '^[0-9]* warnings\? generated\.$' || true; }
  find app image track hfe flux platform tests tools -name '*.cc' ! -name '*_windows.cc' -print0 |
    xargs -0 -P "$(nproc)" -n 4 clang-tidy -p out/ci --quiet 2>&1 | hide_counts
  # The Windows side of the platform room, with the compile commands of the
  # Windows build and the MinGW-w64 headers that its compiler uses.
  if [ -n "$windows" ]; then
    mingw_cxx=/usr/lib/gcc/x86_64-w64-mingw32/$(x86_64-w64-mingw32-g++-posix -dumpversion)/include/c++
    clang-tidy -p out/windows --quiet --extra-arg=--target=x86_64-w64-mingw32 \
      --extra-arg=-isystem"$mingw_cxx" --extra-arg=-isystem"$mingw_cxx/x86_64-w64-mingw32" \
      platform/*_windows.cc 2>&1 | hide_counts
  fi
  clang-tidy -p out/fuzz --quiet fuzz/*.cc 2>&1 | hide_counts
  clang-tidy -p out/bench --quiet bench/*.cc 2>&1 | hide_counts
  ran+=("static checks")
fi

# The dynamic build that Debian packages: Debian's compiler and linker flags
# (CPPFLAGS in CXXFLAGS, as debhelper passes them to CMake), its build type
# None, which adds no flags of its own, and the shared runtimes. Every test
# runs on it, and a warning fails it.
rm -rf out/debian
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S . -B out/debian -G Ninja -DCMAKE_BUILD_TYPE=None -DTRACKLOOM_STATIC=OFF \
  -DTRACKLOOM_REQUIRE_TESTS=ON -DTRACKLOOM_WARNINGS_AS_ERRORS=ON
cmake --build out/debian
run_tests debian --test-dir out/debian --output-on-failure -j 4 -LE wine

summarize
