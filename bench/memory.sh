#!/usr/bin/env bash
# Memory: the service's resident set right after start, after 100,000 and after 1,000,000 calls
# (posted and originated at the stand-in PBX), and the bytes each call record adds. Records are
# never removed, so that is the service's growth rate. Medians of MEM_RUNS runs, each on a fresh
# service on one core.
#
#   bash bench/memory.sh         (MEM_RUNS=3, CALLS=1000000 by default)
source "$(dirname "$0")/lib.sh"
build callbridge pbx_responder call_loader
CALLS=${CALLS:-1000000}
FIRST=$((CALLS / 10))
start_pbx
for run in $(seq "${MEM_RUNS:-3}"); do
  start_service
  idle=$(rss_kib "$SVC_PID")
  post_calls "$FIRST" "$FIRST"
  first=$(rss_kib "$SVC_PID")
  post_calls $((CALLS - FIRST)) "$CALLS"
  all=$(rss_kib "$SVC_PID")
  failed=$(grep -c 'originate phone failed' "$TMP/service.log" || true)
  echo "run $run: idle $idle KiB, $FIRST calls $first KiB, $CALLS calls $all KiB;" \
    "$failed originates failed" >&2
  echo "$idle $first $all" >>"$TMP/rss"
  stop "$SVC_PID"
  : >"$TMP/service.log"
done
col() { cut -d' ' -f"$1" "$TMP/rss" | median; }
idle=$(col 1)
first=$(col 2)
all=$(col 3)
echo
row figure value
row --- ---
row "RSS right after start" "$(awk -v k="$idle" 'BEGIN {printf "%.2f MiB", k / 1024}')"
row "RSS after $FIRST calls" "$(awk -v k="$first" 'BEGIN {printf "%.1f MiB", k / 1024}')"
row "RSS after $CALLS calls" "$(awk -v k="$all" 'BEGIN {printf "%.1f MiB", k / 1024}')"
row "bytes per call record, from $FIRST to $CALLS" \
  "$(awk -v a="$first" -v b="$all" -v n=$((CALLS - FIRST)) 'BEGIN {printf "%.0f", (b - a) * 1024 / n}')"
row "bytes per call record, from start to $CALLS" \
  "$(awk -v a="$idle" -v b="$all" -v n="$CALLS" 'BEGIN {printf "%.0f", (b - a) * 1024 / n}')"
