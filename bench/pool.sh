#!/usr/bin/env bash
# The PBX connection pool under a load that rises and falls, against the simulator's fake PBX,
# which closes a kept-alive connection after 15 s without a request, as the PBX does: a spike of
# SPIKE calls posted at once (the pool grows to its cap), then LULL seconds of a steady trickle
# (TRICKLE calls every half second), CYCLES times. Reports the connections the PBX saw opened
# after the first spike, per 50,000 REST requests; medians of POOL_RUNS runs, each on a fresh
# service.
#
#   bash bench/pool.sh           (POOL_RUNS=3, CYCLES=3, LULL=20, SPIKE=1000, TRICKLE=10)
source "$(dirname "$0")/lib.sh"
build callbridge pbx_fake call_loader
SPIKE=${SPIKE:-1000}
TRICKLE=${TRICKLE:-10}
CYCLES=${CYCLES:-3}
LULL=${LULL:-20}
start_fake_pbx
posted=0
post() {  # n calls over conns connections, then wait until every call posted so far is bridged
  taskset -c "$LOAD_CPU" "$BUILD/bench/call_loader" "${API_PORT:-18080}" "$TOKEN" "$1" "$2" \
    >/dev/null
  posted=$((posted + $1))
}
for run in $(seq "${POOL_RUNS:-3}"); do
  : >"$TMP/service.log"
  start_service
  wait_lines '\[ws\] connected' 1
  posted=0
  post "$SPIKE" 32
  wait_lines 'BRIDGED: phone + AI connected' "$posted"
  read -r reqs0 conns0 < <(fake_pbx_stats)
  for _ in $(seq "$CYCLES"); do
    end=$((SECONDS + LULL))
    while [ "$SECONDS" -lt "$end" ]; do
      post "$TRICKLE" 1
      sleep 0.5
    done
    post "$SPIKE" 32
    wait_lines 'BRIDGED: phone + AI connected' "$posted"
  done
  read -r reqs1 conns1 < <(fake_pbx_stats)
  reqs=$((reqs1 - reqs0))
  conns=$((conns1 - conns0))
  echo "run $run: $conns new PBX connections for $reqs requests" \
    "($(per50k "$conns" "$reqs") per 50,000)" >&2
  echo "$(per50k "$conns" "$reqs") $conns $reqs" >>"$TMP/pool"
  stop "$SVC_PID"
done
col() { cut -d' ' -f"$1" "$TMP/pool" | median; }
echo
row scenario "new PBX connections per 50,000 requests" "new connections, requests"
row --- --- ---
row "$CYCLES cycles of a ${LULL} s trickle of $((TRICKLE * 2)) calls/s and a spike of $SPIKE calls" \
  "$(col 1)" "$(col 2), $(col 3)"
