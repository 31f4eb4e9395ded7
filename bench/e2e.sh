#!/usr/bin/env bash
# End-to-end calls: CALLS calls posted and followed to "bridged" against the simulator's fake
# PBX, which answers each originated channel at once (it enters the Stasis application right
# after the reply) and plays the events of the channel's life on its event WebSocket. Reports calls per
# second (first post to last "BRIDGED" log line) and the service's CPU microseconds per call,
# beside the fake PBX's own CPU per call; medians of RUNS runs on one service. With EVENTS_FIRST=1
# the fake PBX writes each answer's events before the originate's reply instead; with
# REPEAT_STARTS=1 it sends every StasisStart twice, and the table adds the PBX requests per call. With STORE=1 the
# service keeps its records in a file (STATE_DB) in the run's scratch directory. With CALLBACKS=1
# it sends its status callbacks to nginx on the load's core, answering 204 at once, and a run ends
# once the callbacks of every change up to "bridged" are delivered.
#
#   bash bench/e2e.sh            (RUNS=5, CALLS=5000 by default)
source "$(dirname "$0")/lib.sh"
build callbridge pbx_fake call_loader
CALLS=${CALLS:-5000}
if [ "${EVENTS_FIRST:-0}" = 1 ]; then
  start_fake_pbx events-first
elif [ "${REPEAT_STARTS:-0}" = 1 ]; then
  start_fake_pbx repeat-starts
else
  start_fake_pbx
fi
store=off
if [ "${STORE:-0}" = 1 ]; then
  export STATE_DB=$TMP/calls.db
  store=on
fi
callbacks=off
if [ "${CALLBACKS:-0}" = 1 ]; then
  HOOK_PORT=${HOOK_PORT:-18082}
  mkdir -p "$TMP/nginx"
  sed "s/LISTEN_PORT/$HOOK_PORT/" "$ROOT/bench/nginx.conf" >"$TMP/nginx/nginx.conf"
  taskset -c "$LOAD_CPU" nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
  STARTED+=("$!")
  wait_for curl -sf "http://127.0.0.1:$HOOK_PORT/health"
  export CALLBACK_URL="http://127.0.0.1:$HOOK_PORT/hook"
  export CALLBACK_SECRET=whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw
  callbacks=on
fi
# The callbacks delivered so far.
delivered() {
  curl -s -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:${API_PORT:-18080}/metrics" |
    awk '/^callbridge_callbacks_total\{outcome="delivered"\}/ {print $2}'
}
start_service
wait_lines '\[ws\] connected' 1
done_calls=0
read -r pbxReqs0 pbxConns0 < <(fake_pbx_stats)
for _ in $(seq "$RUNS"); do
  svc0=$(cpu_ticks "$SVC_PID")
  pbx0=$(cpu_ticks "$PBX_PID")
  io0=$(syscalls "$SVC_PID")
  start=$(date +%s.%N)
  taskset -c "$LOAD_CPU" "$BUILD/bench/call_loader" "${API_PORT:-18080}" "$TOKEN" "$CALLS" 32 >&2
  done_calls=$((done_calls + CALLS))
  wait_lines 'BRIDGED: phone + AI connected' "$done_calls"
  # initiating, ringing and bridged: three each.
  [ "$callbacks" = on ] && wait_for test "$(delivered)" -ge $((3 * done_calls))
  end=$(date +%s.%N)
  svc1=$(cpu_ticks "$SVC_PID")
  pbx1=$(cpu_ticks "$PBX_PID")
  io1=$(syscalls "$SVC_PID")
  awk -v n="$CALLS" -v s="$start" -v e="$end" -v t=$((svc1 - svc0)) -v p=$((pbx1 - pbx0)) \
    -v hz="$HZ" -v io="$io0 $io1" 'BEGIN {split(io, c, " ");
      printf "%.0f %.1f %.1f %.1f %.1f\n", n / (e - s), t * 1e6 / hz / n, p * 1e6 / hz / n,
        (c[3] - c[1]) / n, (c[4] - c[2]) / n}' |
    tee -a /dev/stderr >>"$TMP/e2e"
  sleep "${PAUSE:-0}"
done
read -r pbxReqs1 pbxConns1 < <(fake_pbx_stats)
pbxReqs=$((pbxReqs1 - pbxReqs0))
pbxConns=$((pbxConns1 - pbxConns0))
failed=$(grep -c 'failed' "$TMP/service.log" || true)
bridged=$(grep -c 'BRIDGED: phone + AI connected' "$TMP/service.log" || true)
perCall=$(awk -v r="$pbxReqs" -v n="$done_calls" 'BEGIN {printf "%.2f", r / n}')
col() { cut -d' ' -f"$1" "$TMP/e2e" | median; }
echo
row scenario "calls/s" "server CPU us/call" "reads, writes per call" "beside it"
row --- --- --- --- ---
row "POST /call to \"bridged\", $CALLS calls a run, store $store, callbacks $callbacks" "$(col 1)" "$(col 2)" "$(col 4), $(col 5)" \
  "fake PBX: $(col 3) us CPU per call; $perCall PBX requests and $bridged bridgings for $done_calls calls; $failed log lines with \"failed\"; $pbxConns new PBX connections for $pbxReqs requests ($(per50k "$pbxConns" "$pbxReqs") per 50,000 requests)"
