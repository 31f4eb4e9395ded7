# Shared by the benchmark scripts: build, start and stop processes, CPU time, medians, tables.
# Settings from the environment: BENCH_BUILD (build directory), RUNS (runs per figure),
# SERVER_CPU and LOAD_CPU (the cores of the server and of the load generator), SERVICE_BIN (the
# service's program instead of the build's, to measure another version beside it).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BENCH_BUILD:-$ROOT/build-bench}
RUNS=${RUNS:-5}
SERVER_CPU=${SERVER_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
TOKEN=bench-token
HZ=$(getconf CLK_TCK)
TMP=$(mktemp -d /tmp/cb-bench.XXXXXX)
STARTED=()

cleanup() {
  local status=$? pid
  if [ "$status" -ne 0 ] && [ -s "$TMP/service.log" ]; then
    echo "last lines of the service's log:" >&2
    tail -n 5 "$TMP/service.log" >&2
  fi
  for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

# Installs what is missing and builds the given targets (Release unless BENCH_BUILD_TYPE).
build() {
  bash "$ROOT/scripts/deps.sh" "${BENCH_DEPS:-bench}"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE="${BENCH_BUILD_TYPE:-Release}" -DCB_BENCH=ON \
    >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target "$@" >/dev/null
}

# Waits until the command succeeds, for at most 10 s.
wait_for() {
  local i
  for i in $(seq 1 1000); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.01
  done
  echo "gave up waiting for: $*" >&2
  return 1
}

# Starts the stand-in PBX on the load generator's core; sets PBX_PID and PBX_PORT.
start_pbx() {
  taskset -c "$LOAD_CPU" "$BUILD/bench/pbx_responder" >"$TMP/pbx.out" &
  PBX_PID=$!
  STARTED+=("$PBX_PID")
  wait_for grep -q '^port ' "$TMP/pbx.out"
  PBX_PORT=$(awk '/^port/ {print $2}' "$TMP/pbx.out")
}

# The stand-in PBX's counters: "requests connections".
pbx_stats() {
  curl -s "http://127.0.0.1:$PBX_PORT/stats" | awk '{print $2, $4}'
}

# Starts the simulator's fake PBX (REST and events) on the load generator's core, with the given
# arguments; sets PBX_PID, PBX_PORT and the service's PBX credentials and event URL.
start_fake_pbx() {
  : >"$TMP/pbx.out"
  taskset -c "$LOAD_CPU" "$BUILD/bench/pbx_fake" "$@" >"$TMP/pbx.out" &
  PBX_PID=$!
  STARTED+=("$PBX_PID")
  wait_for grep -q '^port ' "$TMP/pbx.out"
  PBX_PORT=$(awk '/^port/ {print $2}' "$TMP/pbx.out")
  SVC_WS="ws://127.0.0.1:$PBX_PORT"
  SVC_USER=asterisk
}

stats_after() {  # n: whether the fake PBX has printed more than n stats lines
  [ "$(grep -c '^stats ' "$TMP/pbx.out")" -gt "$1" ]
}

# The fake PBX's counters: "requests connections" (REST requests served and the connections they
# came on).
fake_pbx_stats() {
  local before
  before=$(grep -c '^stats ' "$TMP/pbx.out" || true)
  kill -USR1 "$PBX_PID"
  wait_for stats_after "$before"
  awk '/^stats / {r = $3; c = $5} END {print r, c}' "$TMP/pbx.out"
}

# Starts the service on the server's core with its log in $TMP/service.log, under the command
# given as arguments if any (valgrind); sets SVC_PID. Its event stream goes to SVC_WS: by
# default a closed port, so that runs without events only see a failed connection every 3 s.
launch_service() {
  API_PORT=${API_PORT:-18080} ARI_HOST="http://127.0.0.1:$PBX_PORT" \
    ARI_WS_HOST="${SVC_WS:-ws://127.0.0.1:9}" ARI_USER="${SVC_USER:-bench}" \
    ARI_PASS="${SVC_USER:-bench}" API_TOKEN=$TOKEN \
    taskset -c "$SERVER_CPU" "$@" "${SERVICE_BIN:-$BUILD/callbridge}" 2>>"$TMP/service.log" &
  SVC_PID=$!
  STARTED+=("$SVC_PID")
}

# launch_service, then waits until the service answers.
start_service() {
  launch_service
  wait_for curl -sf "http://127.0.0.1:${API_PORT:-18080}/health"
}

# Waits until the service has logged N lines matching the pattern, for at most 10 minutes.
wait_lines() {  # pattern n
  local i
  for i in $(seq 1 12000); do
    [ "$(grep -c -e "$1" "$TMP/service.log")" -ge "$2" ] && return 0
    sleep 0.05
  done
  echo "the service did not log $2 lines like $1" >&2
  return 1
}

# Waits until the service has logged the end of N call flows ("[call ...] originated phone" or
# "originate phone failed").
wait_flows() {
  wait_lines '^.\{20\}\[call ' "$1"
}

# Posts N calls from the load generator's core and waits for their flows; total is the number
# of calls the service has been sent since its start, this batch included.
post_calls() {  # n total
  taskset -c "$LOAD_CPU" "$BUILD/bench/call_loader" "${API_PORT:-18080}" "$TOKEN" "$1" 32 \
    "$PBX_PORT" >&2
  wait_flows "$2"
}

stop() {  # pid: ends one process this script started
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# User plus system CPU time of a process, in clock ticks.
cpu_ticks() {
  sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}

# The user and the system CPU time of a process, in clock ticks: "user system".
user_system() {
  sed 's/.*) //' "/proc/$1/stat" | awk '{print $12, $13}'
}

# The read and write system calls a process has made: "reads writes".
syscalls() {
  awk '/^syscr:/ {r = $2} /^syscw:/ {w = $2} END {print r, w}' "/proc/$1/io"
}

rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

# The median of the numbers on standard input.
median() {
  sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# One wrk run against URL while counting the CPU time of PID; prints "req_per_s us_per_request
# user_us system_us", the CPU time per request and its user and system parts. Extra wrk
# arguments follow the URL. Fails when any answer is not 2xx.
wrk_run() {
  local pid=$1 url=$2
  shift 2
  local u0 s0 u1 s1 out reqs rps
  read -r u0 s0 < <(user_system "$pid")
  out=$(taskset -c "$LOAD_CPU" wrk -t1 -c"${CONNS:-32}" -d"${DURATION:-5}"s "$@" "$url")
  sleep 0.3  # work that the last requests started (a call flow) ends and is counted
  read -r u1 s1 < <(user_system "$pid")
  if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
    echo "$out" >&2
    echo "wrk: errors or answers other than 2xx" >&2
    return 1
  fi
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  awk -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v n="$reqs" -v hz="$HZ" -v r="$rps" \
    'BEGIN {printf "%.0f %.2f %.2f %.2f\n", r, (u + s) * 1e6 / hz / n, u * 1e6 / hz / n,
      s * 1e6 / hz / n}' | tee -a /dev/stderr
}

# New connections per 50,000 requests, from the connections and the requests.
per50k() {  # connections requests
  awk -v c="$1" -v n="$2" 'BEGIN {if (n > 0) printf "%.1f", 50000 * c / n; else print "-"}'
}

# Prints a table row from its cells.
row() {
  printf '| %s ' "$@"
  printf '|\n'
}
