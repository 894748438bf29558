#!/usr/bin/env bash
# Sets up and runs the server on its demo configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "The qelwyr server is not built yet: the demo becomes available once it is." >&2
exit 1
