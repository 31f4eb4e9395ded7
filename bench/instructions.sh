#!/usr/bin/env bash
# Instructions per request and per event, counted by valgrind's callgrind, which a busy machine
# does not disturb as it does CPU times. The service runs under callgrind; its counters are zeroed
# before a scenario and dumped after it, and the total is divided by the requests the service
# answered (its own /metrics counts) or the events it logged. Scenarios: GET /health and GET
# /calls with 1,000 and 10,000 records under wrk (kept-alive connections), POST /call with its
# flow running against the stand-in PBX, events read, logged and dispatched, and calls followed
# to "bridged" against the simulator's fake PBX. The kernel's share is not counted.
#
#   bash bench/instructions.sh   (SECONDS_EACH=3 of wrk, POSTS=2000, EVENTS=20000, E2E_CALLS=1000)
#
# KEEP=dir keeps each scenario's dump there (health.cg, post.cg, list1k.cg, list10k.cg,
# events.cg, e2e.cg), for callgrind_annotate.
source "$(dirname "$0")/lib.sh"
build callbridge pbx_responder call_loader pbx_fake
API_PORT=${API_PORT:-18080}
AUTH="Authorization: Bearer $TOKEN"
SECONDS_EACH=${SECONDS_EACH:-3}
POSTS=${POSTS:-2000}
EVENTS=${EVENTS:-20000}
E2E_CALLS=${E2E_CALLS:-1000}

# Starts the service under callgrind in place of start_service.
start_counted() {
  launch_service valgrind --tool=callgrind --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$TMP/cg.%p"
  local i
  for i in $(seq 1 300); do
    curl -sf "http://127.0.0.1:$API_PORT/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the service did not start under callgrind" >&2
  return 1
}

zero() { callgrind_control -z "$SVC_PID" >/dev/null; }
# Dumps the counters and prints the instructions since the last zero; the dump is kept in KEEP
# under the given name.
counted() {  # name
  local dump
  rm -f "$TMP"/cg."$SVC_PID".*
  callgrind_control -d "$SVC_PID" >/dev/null
  dump=$(ls -t "$TMP"/cg."$SVC_PID".* | head -1)
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$dump" "$KEEP/$1.cg"; fi
  awk '/^summary:|^totals:/ {print $2; exit}' "$dump"
}
# The service's count of answers with code 200 (or 202) on a route.
answered() {  # route code
  curl -s -H "$AUTH" "http://127.0.0.1:$API_PORT/metrics" |
    awk -v want="callbridge_http_requests_total{route=\"$1\",code=\"$2\"}" '$1 == want {print $2}'
}
per() { awk -v i="$1" -v n="$2" 'BEGIN {printf "%.0f", i / n}'; }

# One wrk run on a route, counted; prints "instructions requests".
wrk_counted() {  # name route url wrk-args...
  local name=$1 route=$2 url=$3 n0 n1 total
  shift 3
  n0=$(answered "$route" 200)
  zero
  taskset -c "$LOAD_CPU" wrk -t1 -c"${CONNS:-8}" -d"${SECONDS_EACH}"s "$@" "$url" >/dev/null
  sleep 0.5
  total=$(counted "$name")
  n1=$(answered "$route" 200)
  echo "$total $((n1 - ${n0:-0}))"
}

start_pbx
start_counted
read -r i n < <(wrk_counted health /health "http://127.0.0.1:$API_PORT/health")
row_health="$(per "$i" "$n") ($n requests)"

# Fills the registry up to the given number of calls.
have=0
fill() {
  taskset -c "$LOAD_CPU" "$BUILD/bench/call_loader" "$API_PORT" "$TOKEN" $(($1 - have)) 8 \
    "$PBX_PORT" >&2
  wait_flows "$1"
  have=$1
}
fill 1000
read -r i n < <(wrk_counted list1k /calls "http://127.0.0.1:$API_PORT/calls" -H "$AUTH")
row_list1k="$(per "$i" "$n") ($n requests)"

zero
fill $((have + POSTS))
row_post="$(per "$(counted post)" "$POSTS") ($POSTS calls)"

fill 10000
read -r i n < <(wrk_counted list10k /calls "http://127.0.0.1:$API_PORT/calls" -H "$AUTH")
row_list10k="$(per "$i" "$n") ($n requests)"
stop "$SVC_PID"
stop "$PBX_PID"

: >"$TMP/service.log"
start_fake_pbx flood "$EVENTS"
start_counted
wait_for grep -q '^flooding' "$TMP/pbx.out"
zero
wait_lines '\[ws\] ChannelStateChange' "$EVENTS"
row_events="$(per "$(counted events)" "$EVENTS") ($EVENTS events)"
stop "$SVC_PID"
stop "$PBX_PID"

: >"$TMP/service.log"
start_fake_pbx
start_counted
wait_lines '\[ws\] connected' 1
zero
taskset -c "$LOAD_CPU" "$BUILD/bench/call_loader" "$API_PORT" "$TOKEN" "$E2E_CALLS" 8 >&2
wait_lines 'BRIDGED: phone + AI connected' "$E2E_CALLS"
row_e2e="$(per "$(counted e2e)" "$E2E_CALLS") ($E2E_CALLS calls)"

echo
row scenario "instructions each"
row --- ---
row "GET /health" "$row_health"
row "POST /call, flow running" "$row_post"
row "GET /calls, 1,000 records" "$row_list1k"
row "GET /calls, 10,000 records" "$row_list10k"
row "event read, logged, dispatched" "$row_events"
row "POST /call to \"bridged\"" "$row_e2e"
