#!/usr/bin/env bash
# Installs what is missing, builds the service and starts it. The configuration comes from the
# environment (and a .env file in the working directory), as the service reads it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh" build
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DCB_TESTS=OFF \
  -DCB_BENCH=OFF >/dev/null
cmake --build "$root/build-release" -j "$(nproc)" --target callbridge >/dev/null
exec "$root/build-release/callbridge"
