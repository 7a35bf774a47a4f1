#!/usr/bin/env bash
# Builds Trackloom and runs every test: the command that CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset ci
