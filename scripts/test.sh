#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a plain build, the Debian package
# made from that build, once under AddressSanitizer and UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, and each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
jobs=$(nproc)

run_suite() {  # name, build dir, extra cmake flags..., then ctest filter in CTEST_ARGS
  local dir=$1; shift
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -DCB_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $dir: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${CTEST_ARGS:-})
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== format: the code follows .clang-format"
git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

# The package's own check runs in the next stage, on the package made there.
CTEST_ARGS="-LE package" run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== package: the Debian package from the plain build, and its check"
deb="$(PACKAGE_BUILD_DIR=build bash scripts/package.sh | tail -n1)"
(cd build && CB_DEB="$PWD/../$deb" ctest --output-on-failure -L package)
echo "== benchmarks: a brief smoke run (their figures are not checked)"
BENCH_BUILD=build BENCH_BUILD_TYPE=RelWithDebInfo bash bench/smoke.sh
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCB_SANITIZE=ON
CTEST_ARGS="-R Concurrency" run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCB_TSAN=ON

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  echo "== fuzz: build and run each target briefly"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCB_FUZZ=ON -DCB_BENCH=OFF -DCB_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  targets=()
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
  cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    corpus=fuzz/corpus/$name
    mkdir -p "build-fuzz/$name-corpus"
    [ -d "$corpus" ] && cp -r "$corpus"/. "build-fuzz/$name-corpus/"
    "build-fuzz/$name" -max_total_time="${FUZZ_SECONDS:-10}" -rss_limit_mb=2048 \
      "build-fuzz/$name-corpus" 2>&1 | tail -n 2
  done
fi
echo "== all tests passed"
