#!/usr/bin/env bash
# A burst of calls against a slow PBX: CALLS calls (default 10,000) posted at once, the fake PBX
# answering each REST request after PBX_LATENCY_MS (default 200) and each phone at once. Reports
# the service's resident set at its peak over what it was before the burst, per call, and how
# the calls ended: calls beyond what the PBX connections can serve within a request's 10 s
# budget fail with a time-out, as any PBX request does.
#
#   bash bench/burst.sh
source "$(dirname "$0")/lib.sh"
build callbridge pbx_fake call_loader
CALLS=${CALLS:-10000}
export PBX_LATENCY_MS=${PBX_LATENCY_MS:-200}
start_fake_pbx
start_service
wait_lines '\[ws\] connected' 1
read -r pbxReqs0 pbxConns0 < <(fake_pbx_stats)
before=$(rss_kib "$SVC_PID")
peak=$before
start=$(date +%s.%N)
taskset -c "$LOAD_CPU" "$BUILD/bench/call_loader" "${API_PORT:-18080}" "$TOKEN" "$CALLS" 32 >&2 &
loader=$!
STARTED+=("$loader")
# Every call ends its flow with "BRIDGED" or a failure line; the resident set is sampled meanwhile.
ended() { grep -c -e 'BRIDGED: phone + AI connected' -e 'failed: ' "$TMP/service.log" || true; }
while [ "$(ended)" -lt "$CALLS" ]; do
  now=$(rss_kib "$SVC_PID")
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.05
done
end=$(date +%s.%N)
wait "$loader"
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$SVC_PID/status")
[ "$hwm" -gt "$peak" ] && peak=$hwm
bridged=$(grep -c 'BRIDGED: phone + AI connected' "$TMP/service.log" || true)
read -r pbxReqs1 pbxConns1 < <(fake_pbx_stats)
pbxReqs=$((pbxReqs1 - pbxReqs0))
pbxConns=$((pbxConns1 - pbxConns0))
echo
row scenario "peak RSS over idle" "per call" "bridged" "failed" "seconds" "PBX connections"
row --- --- --- --- --- --- ---
row "$CALLS calls at once, PBX at ${PBX_LATENCY_MS} ms a request" \
  "$(awk -v k=$((peak - before)) 'BEGIN {printf "%.1f MiB", k / 1024}')" \
  "$(awk -v k=$((peak - before)) -v n="$CALLS" 'BEGIN {printf "%.0f bytes", k * 1024 / n}')" \
  "$bridged" "$((CALLS - bridged))" "$(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", e - s}')" \
  "$pbxConns new for $pbxReqs requests ($(per50k "$pbxConns" "$pbxReqs") per 50,000)"
