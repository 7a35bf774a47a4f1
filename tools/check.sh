#!/usr/bin/env bash
# Builds Trackloom and runs every test: the command that CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset ci

# The benchmarks must keep compiling; one short run of each shows that they
# still run. Nothing here checks a time.
cmake --workflow --preset bench
out/bench/bench/trackloom_benchmarks --benchmark_min_time=0.01
