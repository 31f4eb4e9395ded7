#!/usr/bin/env bash
# Memory: the service's resident set right after start, after 100,000 and after 1,000,000 calls
# (posted and originated at the stand-in PBX), and the bytes each call record adds. Records are
# never removed, so that is the service's growth rate. Then what one GET /calls of LIST_RECORDS
# records (default 200,000) adds to the resident set, measured once the answer was read whole.
# Medians of MEM_RUNS runs, each on a fresh service on one core. MEMORY_PARTS=list measures only
# the GET /calls, MEMORY_PARTS=records only the records.
#
#   bash bench/memory.sh         (MEM_RUNS=3, CALLS=1000000, LIST_RECORDS=200000 by default)
source "$(dirname "$0")/lib.sh"
build callbridge pbx_responder call_loader
CALLS=${CALLS:-1000000}
FIRST=$((CALLS / 10))
LIST_RECORDS=${LIST_RECORDS:-200000}
PARTS=${MEMORY_PARTS:-records list}
start_pbx

for run in $(seq "${MEM_RUNS:-3}"); do
  [[ "$PARTS" == *list* ]] || break
  start_service
  post_calls "$LIST_RECORDS" "$LIST_RECORDS"
  sleep 0.5
  held=$(rss_kib "$SVC_PID")
  echo 5 >"/proc/$SVC_PID/clear_refs"  # the peak (VmHWM) starts again from the resident set now
  list() { curl -s -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:${API_PORT:-18080}/calls" | wc -c; }
  bytes=$(list)
  sleep 0.2
  after=$(rss_kib "$SVC_PID")
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$SVC_PID/status")
  list >/dev/null
  list >/dev/null
  sleep 0.2
  third=$(rss_kib "$SVC_PID")
  echo "run $run: $LIST_RECORDS records $held KiB; one GET /calls ($bytes bytes): peak $hwm KiB," \
    "after it $after KiB, after two more $third KiB" >&2
  echo "$held $after $hwm $bytes $third" >>"$TMP/list"
  stop "$SVC_PID"
  : >"$TMP/service.log"
done
if [ -s "$TMP/list" ]; then
  lcol() { cut -d' ' -f"$1" "$TMP/list" | median; }
  echo
  row figure value
  row --- ---
  row "RSS with $LIST_RECORDS records" "$(awk -v k="$(lcol 1)" 'BEGIN {printf "%.1f MiB", k / 1024}')"
  row "RSS growth at the peak of one GET /calls ($(($(lcol 4) / 1048576)) MiB of JSON)" \
    "$(awk -v a="$(lcol 1)" -v b="$(lcol 3)" 'BEGIN {printf "%.1f MiB", (b - a) / 1024}')"
  row "RSS growth after it" \
    "$(awk -v a="$(lcol 1)" -v b="$(lcol 2)" 'BEGIN {printf "%.1f MiB", (b - a) / 1024}')"
  row "RSS growth after three" \
    "$(awk -v a="$(lcol 1)" -v b="$(lcol 5)" 'BEGIN {printf "%.1f MiB", (b - a) / 1024}')"
fi
[[ "$PARTS" == *records* ]] || exit 0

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
