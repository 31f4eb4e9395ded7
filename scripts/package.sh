#!/usr/bin/env bash
# Builds the Debian package dist/callbridge_<version>_amd64.deb with CPack from a Release build
# in build-release/ (the tree that run.sh builds too), installing what is missing first.
# PACKAGE_BUILD_DIR names another build tree, already configured, to package as it is instead
# (scripts/test.sh packages its plain build that way rather than building again).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/deps.sh package
dir="${PACKAGE_BUILD_DIR:-build-release}"
if [ -z "${PACKAGE_BUILD_DIR:-}" ]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCB_TESTS=OFF -DCB_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target callbridge pbxsim package_files >/dev/null
out="$(cd "$dir" && pwd)/cpack"
rm -rf "$out"
(cd "$dir" && cpack -G DEB -B "$out" >/dev/null)
debs=("$out"/callbridge_*_amd64.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: cpack made no package" >&2
  exit 1
fi
mkdir -p dist
cp "${debs[0]}" dist/
echo "dist/$(basename "${debs[0]}")"
