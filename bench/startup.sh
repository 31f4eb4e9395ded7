#!/usr/bin/env bash
# Start-up: from starting the service to its first 200 on GET /health; the median of STARTS
# runs. The service runs on one core, the probe that polls it on the other. bench/health_stub,
# a C program that only listens and answers, is timed the same way in the same run, for scale.
#
#   bash bench/startup.sh        (STARTS=21 by default)
source "$(dirname "$0")/lib.sh"
build callbridge pbx_responder startup_probe health_stub
start_pbx
probe() {  # binary
  API_PORT=${API_PORT:-18080} ARI_HOST="http://127.0.0.1:$PBX_PORT" \
  ARI_WS_HOST="ws://127.0.0.1:$PBX_PORT" ARI_USER=bench ARI_PASS=bench API_TOKEN=$TOKEN \
  taskset -c "$LOAD_CPU" "$BUILD/bench/startup_probe" "${STARTS:-21}" "${API_PORT:-18080}" \
  "$1" "$SERVER_CPU"
}
out=$(probe "$BUILD/callbridge")
stub=$(probe "$BUILD/bench/health_stub")
echo "service $(head -1 <<<"$out")" >&2
echo "C stub $(head -1 <<<"$stub")" >&2
field() { awk -v f="$1" '/median/ {print $f}' <<<"$2"; }
echo
row figure service "C stub"
row --- --- ---
row "exec to first 200 on /health, median of ${STARTS:-21}" "$(field 2 "$out") ms" "$(field 2 "$stub") ms"
row "fastest run" "$(field 4 "$out") ms" "$(field 4 "$stub") ms"
row "minor page faults up to that answer (median)" "$(field 6 "$out")" "$(field 6 "$stub")"
row "service over C stub, medians" \
  "$(awk -v a="$(field 2 "$out")" -v b="$(field 2 "$stub")" 'BEGIN {printf "%.2f", a / b}')" ""
