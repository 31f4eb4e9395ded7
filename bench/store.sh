#!/usr/bin/env bash
# The store on disk alone (bench/store_bench, no network): the record changes a second its writer
# absorbs (RECORDS changes, default 1,000,000), reading back and taking up RECORDS records, and
# the resident set before and after the retention sweep removes RECORDS ended records. One run
# each; the file lives in the run's scratch directory. Then the same sweep in the service: its
# resident set idle on an empty file, and after it read RECORDS records that ended two days ago
# and its sweep at start (CALL_RETENTION=1m) removed them.
#
#   bash bench/store.sh
source "$(dirname "$0")/lib.sh"
build store_bench callbridge pbx_responder
RECORDS=${RECORDS:-1000000}
taskset -c "$SERVER_CPU" "$BUILD/bench/store_bench" changes "$TMP" "$RECORDS"
taskset -c "$SERVER_CPU" "$BUILD/bench/store_bench" load "$TMP" "$RECORDS"
taskset -c "$SERVER_CPU" "$BUILD/bench/store_bench" sweep "$RECORDS"

taskset -c "$SERVER_CPU" "$BUILD/bench/store_bench" fill "$TMP/sweep.db" "$RECORDS"
start_pbx
export CALL_RETENTION=1m
STATE_DB="$TMP/idle.db" start_service
sleep 1
idle=$(rss_kib "$SVC_PID")
stop "$SVC_PID"
: >"$TMP/service.log"
STATE_DB="$TMP/sweep.db" start_service
wait_lines '\[retention\] [0-9]* records past their retention removed' 1
sleep 1
after=$(rss_kib "$SVC_PID")
peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$SVC_PID/status")
grep -o '\[retention\] .*' "$TMP/service.log" >&2
stop "$SVC_PID"
echo "the service: RSS idle $idle KiB, at most $peak KiB while it held the records," \
  "$after KiB after the sweep ($((after - idle)) KiB over idle)"
