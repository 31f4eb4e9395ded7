#!/usr/bin/env bash
# The admission's queue under load, against the stand-in PBX (whose phones never answer, so a
# call that started stays "ringing"):
#   - CALLS calls (default 100,000) posted while one call at once is allowed: all but the first
#     wait. The service's resident set over what it was before, and its CPU time per post.
#   - the same number posted with no limit: each starts (its phone originate is sent). The same
#     two figures, for comparison: a post that queues should cost no more than one that starts.
#   - the pace: PACE_CALLS calls (default 40,000) posted at once with MAX_CALLS_PER_SECOND=PACE
#     (default 500); the originates the PBX receives over PACE_SECONDS (default 60), from the
#     second second on, against PACE a second.
#
#   bash bench/queue.sh
source "$(dirname "$0")/lib.sh"
build callbridge pbx_responder call_loader
CALLS=${CALLS:-100000}
PACE=${PACE:-500}
PACE_CALLS=${PACE_CALLS:-40000}
PACE_SECONDS=${PACE_SECONDS:-60}
start_pbx

# Posts n calls at once over 32 connections and prints "KiB-over-before CPU-us-per-post".
load() {  # n [PBX port, to stay within a window of the originates received]
  local before cpu0 cpu1 after
  before=$(rss_kib "$SVC_PID")
  cpu0=$(cpu_ticks "$SVC_PID")
  taskset -c "$LOAD_CPU" "$BUILD/bench/call_loader" "${API_PORT:-18080}" "$TOKEN" "$1" 32 \
    ${2:+"$2"} >&2
  sleep 0.5  # the last flows end and are counted
  cpu1=$(cpu_ticks "$SVC_PID")
  after=$(rss_kib "$SVC_PID")
  awk -v k=$((after - before)) -v t=$((cpu1 - cpu0)) -v hz="$HZ" -v n="$1" \
    'BEGIN {printf "%d %.1f\n", k, t * 1e6 / hz / n}'
}

# All but one wait.
MAX_ACTIVE_CALLS=1 QUEUE_MAX=$((CALLS + 1)) QUEUE_TIMEOUT=1h start_service
read -r queuedKiB queuedUs < <(load "$CALLS")
waiting=$(curl -s "http://127.0.0.1:${API_PORT:-18080}/metrics" -H "Authorization: Bearer $TOKEN" |
  awk '/^callbridge_queue_length / {print $2}')
stop "$SVC_PID"

# Each starts.
start_service
read -r startedKiB startedUs < <(load "$CALLS" "$PBX_PORT")
stop "$SVC_PID"

# The pace: the originates received over the run's seconds, after its first second.
MAX_CALLS_PER_SECOND=$PACE QUEUE_MAX=$((PACE_CALLS + 1)) QUEUE_TIMEOUT=1h start_service
taskset -c "$LOAD_CPU" "$BUILD/bench/call_loader" "${API_PORT:-18080}" "$TOKEN" "$PACE_CALLS" 32 \
  >&2
sleep 1
read -r reqs0 _ < <(pbx_stats)
t0=$(date +%s.%N)
sleep "$PACE_SECONDS"
read -r reqs1 _ < <(pbx_stats)
t1=$(date +%s.%N)
stop "$SVC_PID"

echo
row scenario "RSS over idle" "per call" "CPU per post" "waiting"
row --- --- --- --- ---
row "$CALLS calls posted, all but one queued" \
  "$(awk -v k="$queuedKiB" 'BEGIN {printf "%.1f MiB", k / 1024}')" \
  "$(awk -v k="$queuedKiB" -v n="$CALLS" 'BEGIN {printf "%.0f bytes", k * 1024 / n}')" \
  "$queuedUs µs" "$waiting"
row "$CALLS calls posted, each started" \
  "$(awk -v k="$startedKiB" 'BEGIN {printf "%.1f MiB", k / 1024}')" \
  "$(awk -v k="$startedKiB" -v n="$CALLS" 'BEGIN {printf "%.0f bytes", k * 1024 / n}')" \
  "$startedUs µs" 0
echo
row "pace set" "originates received" seconds "per second" "off the pace"
row --- --- --- --- ---
row "$PACE a second" "$((reqs1 - reqs0))" \
  "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')" \
  "$(awk -v n=$((reqs1 - reqs0)) -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", n / (b - a)}')" \
  "$(awk -v n=$((reqs1 - reqs0)) -v a="$t0" -v b="$t1" -v p="$PACE" \
    'BEGIN {printf "%+.2f%%", (n / (b - a) / p - 1) * 100}')"
