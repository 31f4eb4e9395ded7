#!/usr/bin/env bash
# Installs what is missing, builds the service and starts it. The configuration comes from the
# environment (and a .env file in the working directory), as the service reads it.
#
# When the PBX address the service is configured with (ARI_HOST) is on this machine and nothing
# listens there, the PBX simulator is started there first, in the background, with the service's
# credentials; it ends with the service. A PBX elsewhere, or one that listens, is left alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build-release"
bash "$root/scripts/deps.sh" build
cmake -S "$root" -B "$bin" -DCMAKE_BUILD_TYPE=Release -DCB_TESTS=OFF -DCB_BENCH=OFF >/dev/null
cmake --build "$bin" -j "$(nproc)" --target callbridge pbxsim >/dev/null

# The simulator reads the service's configuration itself (--service-env) and, with --if-free,
# exits with status 3 at once when the address is elsewhere or taken.
sim_pid=""
sim_log="$bin/pbxsim.log"
"$bin/pbxsim" --service-env --if-free 2>"$sim_log" &
pid=$!
ended=""
for _ in $(seq 100); do
  if line="$(grep -m1 -o '\[sim\] listening on .*' "$sim_log")"; then
    sim_pid=$pid
    echo "run.sh: no PBX answered at ${line#\[sim\] listening on }, so the PBX simulator runs" \
      "there now (pid $sim_pid, log $sim_log)" >&2
    break
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    ended=1
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 3 ] || echo "run.sh: the PBX simulator did not start: $(tail -n1 "$sim_log")" >&2
    break
  fi
  sleep 0.1
done
if [ -z "$sim_pid$ended" ]; then
  kill "$pid" 2>/dev/null || true
  echo "run.sh: the PBX simulator did not start in time (log $sim_log)" >&2
fi

[ -n "$sim_pid" ] || exec "$bin/callbridge"

# The service runs as a child so that the simulator can be ended with it.
"$bin/callbridge" &
svc_pid=$!
trap 'kill "$svc_pid" "$sim_pid" 2>/dev/null || true; exit 130' INT
trap 'kill "$svc_pid" "$sim_pid" 2>/dev/null || true; exit 143' TERM
status=0
wait "$svc_pid" || status=$?
kill "$sim_pid" 2>/dev/null || true
exit "$status"
