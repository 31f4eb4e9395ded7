#!/usr/bin/env bash
# Event throughput: the simulator's fake PBX floods EVENTS ChannelStateChange events on its event
# WebSocket; the service reads, logs (standard error to a file) and dispatches each. Reports
# events per second (first event sent to last one logged) and the service's CPU microseconds per
# event; medians of EVENT_RUNS runs, each on a fresh service and PBX.
#
#   bash bench/events.sh         (EVENT_RUNS=3, EVENTS=200000 by default)
source "$(dirname "$0")/lib.sh"
build callbridge pbx_fake
EVENTS=${EVENTS:-200000}
for _ in $(seq "${EVENT_RUNS:-3}"); do
  : >"$TMP/service.log"
  start_fake_pbx flood "$EVENTS"
  start_service
  wait_for grep -q '^socket' "$TMP/pbx.out"
  svc0=$(cpu_ticks "$SVC_PID")
  io0=$(syscalls "$SVC_PID")
  wait_for grep -q '^flooding' "$TMP/pbx.out"
  start=$(date +%s.%N)
  wait_lines '\[ws\] ChannelStateChange' "$EVENTS"
  end=$(date +%s.%N)
  svc1=$(cpu_ticks "$SVC_PID")
  io1=$(syscalls "$SVC_PID")
  awk -v n="$EVENTS" -v s="$start" -v e="$end" -v t=$((svc1 - svc0)) -v hz="$HZ" \
    -v io="$io0 $io1" 'BEGIN {split(io, c, " ");
      printf "%.0f %.2f %.3f\n", n / (e - s), t * 1e6 / hz / n, (c[4] - c[2]) / n}' |
    tee -a /dev/stderr >>"$TMP/ev"
  stop "$SVC_PID"
  stop "$PBX_PID"
done
col() { cut -d' ' -f"$1" "$TMP/ev" | median; }
echo
row scenario "events/s" "server CPU us/event" "log writes per event"
row --- --- --- ---
row "$EVENTS ChannelStateChange events read, logged, dispatched" "$(col 1)" "$(col 2)" "$(col 3)"
