#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a plain build, the Debian package
# made from that build, once under AddressSanitizer and UndefinedBehaviorSanitizer, the in-process
# tier under ThreadSanitizer, and each fuzz target for a short while. Warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
jobs=$(nproc)

# Each stage builds only what it runs. ccache keeps its cache outside the clone (its default
# place in the home directory), so a machine that has built before builds again in minutes.
# Ninja compiles the sources of every target as soon as it can, where make would first finish
# the libraries a target links: on two cores that keeps both busy for most of a build.
tools=(-G Ninja)
command -v ccache >/dev/null && tools+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# On a miss ccache takes the headers from the compiler's dependency file rather than running the
# preprocessor first, which a fresh machine would pay for every source.
export CCACHE_DEPEND=1

run_suite() {  # build dir, ctest arguments (one string), cmake flags..., -- targets...
  local dir=$1 tests=$2; shift 2
  echo "== $dir: starts at ${SECONDS}s"
  local flags=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do flags+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -DCB_BENCH=OFF -DCB_WERROR=ON "${tools[@]}" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" ${targets[@]:+--target "${targets[@]}"}
  echo "== $dir: tests ($tests)"
  # shellcheck disable=SC2086
  (cd "$dir" && ctest --output-on-failure -j "$jobs" $tests)
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

echo "== format: the code follows .clang-format"
git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror
echo "== links: every relative link of README.md and docs/*.md names a file that exists"
python3 scripts/check_links.py

# Sources compiled in batches of 16 (CMake's unity build), which halves the time: Asio's and
# Beast's templates are instantiated once a batch rather than once a source. The service's own
# code in the plain build stays one source at a time (see CMakeLists.txt).
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)

# The plain build without debug information, which costs a quarter of the compile time, with the
# benchmark programs that the smoke run below starts; the tests and the simulator at -O1, in
# batches. The package's own check runs in the next stage, on the package made there.
run_suite build "-LE package" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCB_TOOLS_FLAGS=-O1 -DCB_BENCH=ON "${unity[@]}"
echo "== package: the Debian package from the plain build, and its check"
deb="$(PACKAGE_BUILD_DIR=build bash scripts/package.sh | tail -n1)"
(cd build && CB_DEB="$PWD/../$deb" ctest --output-on-failure -L package)
echo "== benchmarks: a brief smoke run (their figures are not checked)"
BENCH_BUILD=build BENCH_BUILD_TYPE=Release bash bench/smoke.sh
# The sanitizer builds use clang, which compiles them in half the time GCC takes (the service
# ships from GCC, and the plain stage above tests that), with line tables only, enough for the
# reports. They compile all their sources in batches.
CC=clang CXX=clang++ run_suite build-asan "-LE package" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCB_SANITIZE=ON "${unity[@]}" -- unit_tests inproc_tests process_tests
# The in-process tier is where threads meet (servers, clients and the call flow on thread pools);
# the unit tier runs on one thread.
CC=clang CXX=clang++ run_suite build-tsan "-L inproc" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCB_TSAN=ON "${unity[@]}" -- inproc_tests

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  echo "== fuzz: build and run each target briefly"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCB_FUZZ=ON -DCB_BENCH=OFF -DCB_TESTS=OFF \
    "${tools[@]}" "${unity[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  targets=()
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
  cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"
  # One target per core at a time; each prints its last line, or everything when it fails.
  # shellcheck disable=SC2016
  printf '%s\n' "${targets[@]}" | FUZZ_SECONDS="${FUZZ_SECONDS:-10}" xargs -P "$jobs" -I{} bash -c '
    name=$1 corpus=fuzz/corpus/$1 out=build-fuzz/$1-corpus
    mkdir -p "$out"
    [ -d "$corpus" ] && cp -r "$corpus"/. "$out/"
    if "build-fuzz/$name" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 "$out" \
      >"build-fuzz/$name.log" 2>&1; then
      echo "$name: $(tail -n 1 "build-fuzz/$name.log")"
    else
      cat "build-fuzz/$name.log"
      exit 1
    fi' _ {}
fi
echo "== all tests passed in ${SECONDS}s"
