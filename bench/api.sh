#!/usr/bin/env bash
# Control API throughput with wrk, keep-alive: GET /health beside nginx answering the same body,
# GET /calls with 1,000 and 10,000 records, and POST /call with each call's flow running against
# the stand-in PBX. The service and nginx run on one core, wrk and the stand-in PBX on the other.
# Figures are medians of RUNS runs of DURATION seconds each.
#
#   bash bench/api.sh            (RUNS=5 DURATION=5 CONNS=32 by default)
source "$(dirname "$0")/lib.sh"
build callbridge pbx_responder call_loader
API_PORT=${API_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}
AUTH="Authorization: Bearer $TOKEN"

start_pbx
start_service
mkdir -p "$TMP/nginx"
sed "s/LISTEN_PORT/$NGINX_PORT/" "$ROOT/bench/nginx.conf" >"$TMP/nginx/nginx.conf"
taskset -c "$SERVER_CPU" nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
NGINX_PID=$!
STARTED+=("$NGINX_PID")
wait_for curl -sf "http://127.0.0.1:$NGINX_PORT/health"
NGINX_WORKER=$(pgrep -P "$NGINX_PID")
if ! cmp -s <(curl -s "http://127.0.0.1:$API_PORT/health") \
  <(curl -s "http://127.0.0.1:$NGINX_PORT/health"); then
  echo "nginx does not answer the service's health body" >&2
  exit 1
fi

col() { cut -d' ' -f"$1" "$2" | median; }

echo "GET /health, ours and nginx alternately, $RUNS runs of ${DURATION:-5} s" >&2
for _ in $(seq "$RUNS"); do
  wrk_run "$SVC_PID" "http://127.0.0.1:$API_PORT/health" >>"$TMP/health"
  wrk_run "$NGINX_WORKER" "http://127.0.0.1:$NGINX_PORT/health" >>"$TMP/nginx.runs"
done

calls_runs() {  # records: fill the registry up to that many, then measure GET /calls
  local have=$1 want=$2
  post_calls $((want - have)) "$want"
  curl -s -H "$AUTH" "http://127.0.0.1:$API_PORT/calls" | wc -c >"$TMP/size.$want"
  echo "GET /calls with $want records, $RUNS runs" >&2
  for _ in $(seq "$RUNS"); do
    CONNS=${CALLS_CONNS:-8} wrk_run "$SVC_PID" "http://127.0.0.1:$API_PORT/calls" -H "$AUTH" \
      >>"$TMP/calls.$want"
  done
}
calls_runs 0 1000
calls_runs 1000 10000

echo "POST /call, $RUNS runs" >&2
read -r pbxReqs0 pbxConns0 < <(pbx_stats)
pbxTicks0=$(cpu_ticks "$PBX_PID")
for _ in $(seq "$RUNS"); do
  wrk_run "$SVC_PID" "http://127.0.0.1:$API_PORT/call" -H "$AUTH" -s "$ROOT/bench/post_call.lua" \
    >>"$TMP/post"
done
read -r pbxReqs1 pbxConns1 < <(pbx_stats)
pbxTicks1=$(cpu_ticks "$PBX_PID")
pbxReqs=$((pbxReqs1 - pbxReqs0))
pbxUs=$(awk -v t=$((pbxTicks1 - pbxTicks0)) -v n=$pbxReqs -v hz="$HZ" \
  'BEGIN {printf "%.1f", t * 1e6 / hz / n}')
pbxLoad=$(awk -v t=$((pbxTicks1 - pbxTicks0)) -v s=$((RUNS * ${DURATION:-5})) -v hz="$HZ" \
  'BEGIN {printf "%.0f", 100 * t / hz / s}')

oursUs=$(col 2 "$TMP/health")
nginxUs=$(col 2 "$TMP/nginx.runs")
echo
row scenario "req/s" "server CPU us/request" "beside it"
row --- --- --- ---
row "GET /health" "$(col 1 "$TMP/health")" "$oursUs" \
  "nginx: $(col 1 "$TMP/nginx.runs") req/s, $nginxUs us; ours/nginx CPU $(awk -v a="$oursUs" -v b="$nginxUs" 'BEGIN {printf "%.2f", a / b}')"
for n in 1000 10000; do
  row "GET /calls, $n records" "$(col 1 "$TMP/calls.$n")" "$(col 2 "$TMP/calls.$n")" \
    "$(($(cat "$TMP/size.$n") / 1024)) KiB of JSON"
done
row "POST /call, flow running" "$(col 1 "$TMP/post")" "$(col 2 "$TMP/post")" \
  "PBX: $pbxUs us/request, ${pbxLoad}% of its core; $((pbxConns1 - pbxConns0)) connections opened for $pbxReqs requests ($(per50k $((pbxConns1 - pbxConns0)) "$pbxReqs") new PBX connections per 50,000 requests)"
