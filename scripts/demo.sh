#!/usr/bin/env bash
# Places a call through the control API of a running service and follows it: "ringing" while the
# phone rings, "bridged" once phone and AI agent are joined, then a hang-up through the API
# ("ended"), and lists the calls. Usage: API_TOKEN=... scripts/demo.sh [extension]
# The service's address: API_URL, or http://127.0.0.1:$API_PORT (default port 8000).
set -euo pipefail
api="${API_URL:-http://127.0.0.1:${API_PORT:-8000}}"
: "${API_TOKEN:?set API_TOKEN to the token the service was started with}"
extension="${1:-1001}"

# The token goes to curl on a pipe, not on its command line, where every user could read it.
call() { # METHOD PATH [BODY]
  local args=(-sS -X "$1" -H @- "$api$2")
  [ $# -lt 3 ] || args+=(-H 'Content-Type: application/json' --data "$3")
  printf 'Authorization: Bearer %s\n' "$API_TOKEN" | curl "${args[@]}"
}
member() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }

echo "POST /call {\"extension\":\"$extension\"}"
reply="$(call POST /call "{\"extension\":\"$extension\"}")"
echo "  $reply"
id="$(member call_id <<<"$reply")"
[ -n "$id" ] || { echo "no call was started" >&2; exit 1; }

# Follow the call until it is bridged or over (at most 30 s).
last=""
for _ in $(seq 300); do
  status="$(call GET "/call/$id" | member status)"
  if [ -n "$status" ] && [ "$status" != "$last" ]; then
    echo "  $(date +%T) $status"
    last="$status"
  fi
  case "$status" in bridged | ended | failed) break ;; esac
  sleep 0.1
done

if [ "$last" = bridged ]; then
  sleep 2
  echo "DELETE /call/$id"
  echo "  $(call DELETE "/call/$id")"
  echo "  $(date +%T) $(call GET "/call/$id" | member status)"
fi

echo "GET /calls"
echo "  $(call GET /calls)"
