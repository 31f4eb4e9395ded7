#!/usr/bin/env bash
# Start-up: from starting the service to its first 200 on GET /health; the median of STARTS
# runs. The service runs on one core, the probe that polls it on the other.
#
#   bash bench/startup.sh        (STARTS=21 by default)
source "$(dirname "$0")/lib.sh"
build callbridge pbx_responder startup_probe
start_pbx
out=$(API_PORT=${API_PORT:-18080} ARI_HOST="http://127.0.0.1:$PBX_PORT" \
  ARI_WS_HOST="ws://127.0.0.1:$PBX_PORT" ARI_USER=bench ARI_PASS=bench API_TOKEN=$TOKEN \
  taskset -c "$LOAD_CPU" "$BUILD/bench/startup_probe" "${STARTS:-21}" "${API_PORT:-18080}" \
  "$BUILD/callbridge" "$SERVER_CPU")
echo "$out" | head -1 >&2
echo
row figure value
row --- ---
row "exec to first 200 on /health, median of ${STARTS:-21}" "$(awk '/median/ {print $2}' <<<"$out") ms"
row "fastest run" "$(awk '/median/ {print $4}' <<<"$out") ms"
row "minor page faults up to that answer (median)" "$(awk '/median/ {print $6}' <<<"$out")"
