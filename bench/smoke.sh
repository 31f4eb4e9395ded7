#!/usr/bin/env bash
# A brief run of every benchmark program, for CI: they build, start, talk to each other and end
# cleanly. No figure is checked. Uses the build directory given as BENCH_BUILD.
#
#   BENCH_BUILD=build bash bench/smoke.sh
BENCH_DEPS=${BENCH_DEPS:-smoke}
source "$(dirname "$0")/lib.sh"
build callbridge micro_bench pbx_responder call_loader startup_probe health_stub pbx_fake \
  store_bench
"$BUILD/bench/micro_bench" --benchmark_min_time=0.001 >/dev/null 2>&1
start_pbx
start_service
post_calls 200 200
grep -q 'originated phone' "$TMP/service.log"
stop "$SVC_PID"
API_PORT=${API_PORT:-18080} ARI_HOST="http://127.0.0.1:$PBX_PORT" ARI_USER=bench ARI_PASS=bench \
  API_TOKEN=$TOKEN "$BUILD/bench/startup_probe" 3 "${API_PORT:-18080}" "$BUILD/callbridge" >/dev/null
API_PORT=${API_PORT:-18080} "$BUILD/bench/startup_probe" 3 "${API_PORT:-18080}" \
  "$BUILD/bench/health_stub" >/dev/null
stop "$PBX_PID"
: >"$TMP/service.log"
start_fake_pbx
start_service
wait_lines '\[ws\] connected' 1
"$BUILD/bench/call_loader" "${API_PORT:-18080}" "$TOKEN" 20 4 >/dev/null
wait_lines 'BRIDGED: phone + AI connected' 20
stop "$SVC_PID"
"$BUILD/bench/store_bench" changes "$TMP" 1000 >/dev/null
"$BUILD/bench/store_bench" load "$TMP" 1000 >/dev/null
"$BUILD/bench/store_bench" sweep 1000 >/dev/null
echo "benchmark smoke run: ok"
