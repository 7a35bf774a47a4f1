#!/bin/sh
# Runs the browser test with NODE, or reports it skipped (status 77) where
# Node is missing; under CI=true that is a failure.
node=$1
shift
if [ ! -x "$node" ]; then
  echo "page_in_browser: Node.js not found (apt-get install nodejs npm)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
exec "$node" "$@"
