#!/usr/bin/env bash
# GET /calls of bridged records: calls posted and followed to "bridged" against the simulator's
# fake PBX (so each record has its two channels, its bridge and its answer time, as a live
# service's do), then wrk with kept-alive connections on the list of 1,000 and of 10,000 such
# records. Reports the service's CPU per request, split into user and system time (the kernel's
# copy into the loopback socket and the reader's wake-up are charged to the service), and the
# list's bytes. Medians of RUNS runs of DURATION seconds.
#
#   bash bench/lists.sh          (RUNS=5 DURATION=4 LIST_CONNS=8 by default)
source "$(dirname "$0")/lib.sh"
build callbridge pbx_fake call_loader
API_PORT=${API_PORT:-18080}
DURATION=${DURATION:-4}
AUTH="Authorization: Bearer $TOKEN"

start_fake_pbx
start_service
wait_lines '\[ws\] connected' 1

have=0
for want in 1000 10000; do
  taskset -c "$LOAD_CPU" "$BUILD/bench/call_loader" "$API_PORT" "$TOKEN" $((want - have)) 32 >&2
  wait_lines 'BRIDGED: phone + AI connected' "$want"
  have=$want
  bridged=$(curl -s -H "$AUTH" "http://127.0.0.1:$API_PORT/calls" | grep -o '"status":"bridged"' |
    wc -l)
  if [ "$bridged" -ne "$want" ]; then
    echo "$bridged of $want records are bridged" >&2
    exit 1
  fi
  curl -s -H "$AUTH" "http://127.0.0.1:$API_PORT/calls" | wc -c >"$TMP/size.$want"
  echo "GET /calls with $want bridged records, $RUNS runs" >&2
  for _ in $(seq "$RUNS"); do
    CONNS=${LIST_CONNS:-8} wrk_run "$SVC_PID" "http://127.0.0.1:$API_PORT/calls" -H "$AUTH" \
      >>"$TMP/calls.$want"
  done
done

col() { cut -d' ' -f"$1" "$2" | median; }
echo
row scenario "req/s" "server CPU us/request" "user us" "system us" "bytes"
row --- --- --- --- --- ---
for n in 1000 10000; do
  row "GET /calls, $n bridged records" "$(col 1 "$TMP/calls.$n")" "$(col 2 "$TMP/calls.$n")" \
    "$(col 3 "$TMP/calls.$n")" "$(col 4 "$TMP/calls.$n")" "$(cat "$TMP/size.$n")"
done
