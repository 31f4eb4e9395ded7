#!/usr/bin/env bash
# Start-up: from starting the service to its first 200 on GET /health; the median of STARTS
# runs. The service runs on one core, the probe that polls it on the other. bench/health_stub,
# a C program that only listens and answers, is timed the same way for scale: the two take
# turns, a few starts each (ROUND, default 3), so that a machine whose load changes weighs on
# both alike.
#
#   bash bench/startup.sh        (STARTS=21 by default)
source "$(dirname "$0")/lib.sh"
build callbridge pbx_responder startup_probe health_stub
start_pbx
STARTS=${STARTS:-21}
ROUND=${ROUND:-3}
probe() {  # binary starts: appends "runs: ..." and "median_ms ... median_faults F" lines
  API_PORT=${API_PORT:-18080} ARI_HOST="http://127.0.0.1:$PBX_PORT" \
    ARI_WS_HOST="ws://127.0.0.1:$PBX_PORT" ARI_USER=bench ARI_PASS=bench API_TOKEN=$TOKEN \
    taskset -c "$LOAD_CPU" "$BUILD/bench/startup_probe" "$2" "${API_PORT:-18080}" \
    "$1" "$SERVER_CPU"
}
for ((done = 0; done < STARTS; done += ROUND)); do
  n=$((STARTS - done < ROUND ? STARTS - done : ROUND))
  probe "$BUILD/callbridge" "$n" >>"$TMP/service"
  probe "$BUILD/bench/health_stub" "$n" >>"$TMP/stub"
done
runs() { grep '^runs:' "$1" | cut -d' ' -f2- | tr ' ' '\n'; }
faults() { awk '/median/ {print $6}' "$1" | median; }
svc=$(runs "$TMP/service" | median)
stub=$(runs "$TMP/stub" | median)
echo "service runs: $(runs "$TMP/service" | tr '\n' ' ')" >&2
echo "C stub runs: $(runs "$TMP/stub" | tr '\n' ' ')" >&2
echo
row figure service "C stub"
row --- --- ---
row "exec to first 200 on /health, median of $STARTS" "$svc ms" "$stub ms"
row "fastest run" "$(runs "$TMP/service" | sort -g | head -1) ms" \
  "$(runs "$TMP/stub" | sort -g | head -1) ms"
row "minor page faults up to that answer (median)" "$(faults "$TMP/service")" \
  "$(faults "$TMP/stub")"
row "service over C stub, medians" "$(awk -v a="$svc" -v b="$stub" 'BEGIN {printf "%.2f", a / b}')" ""
