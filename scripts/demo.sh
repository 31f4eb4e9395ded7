#!/usr/bin/env bash
# Places a call through the control API of a running service and follows it: "ringing" while the
# phone rings, "bridged" once phone and AI agent are joined, then a hang-up through the API
# ("ended"), and lists the calls.
#   API_TOKEN=... scripts/demo.sh [extension]
# With "transfer", the bridged call is handed to a human at target instead ("transferring" while
# it rings, "transferred" once it answered, or back to "bridged" when it does not), then hung up:
#   API_TOKEN=... scripts/demo.sh transfer [extension [target]]      (default 1001, 2001)
# The service's address: API_URL, or http://127.0.0.1:$API_PORT (default port 8000).
set -euo pipefail
api="${API_URL:-http://127.0.0.1:${API_PORT:-8000}}"
: "${API_TOKEN:?set API_TOKEN to the token the service was started with}"
transfer=""
if [ "${1:-}" = transfer ]; then
  transfer="${3:-2001}"
  shift
fi
extension="${1:-1001}"

# The token goes to curl on a pipe, not on its command line, where every user could read it.
call() { # METHOD PATH [BODY]
  local args=(-sS -X "$1" -H @- "$api$2")
  [ $# -lt 3 ] || args+=(-H 'Content-Type: application/json' --data "$3")
  printf 'Authorization: Bearer %s\n' "$API_TOKEN" | curl "${args[@]}"
}
member() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }

# Prints each new status of the call until it is one of the given ones or over (at most 30 s).
last=""
follow() { # ID STATUS...
  local id="$1" status
  shift
  for _ in $(seq 300); do
    status="$(call GET "/call/$id" | member status)"
    if [ -n "$status" ] && [ "$status" != "$last" ]; then
      echo "  $(date +%T) $status"
      last="$status"
    fi
    for want in "$@" ended failed; do [ "$status" != "$want" ] || return 0; done
    sleep 0.1
  done
}

echo "POST /call {\"extension\":\"$extension\"}"
reply="$(call POST /call "{\"extension\":\"$extension\"}")"
echo "  $reply"
id="$(member call_id <<<"$reply")"
[ -n "$id" ] || { echo "no call was started" >&2; exit 1; }
follow "$id" bridged

if [ "$last" = bridged ] && [ -n "$transfer" ]; then
  sleep 2
  echo "POST /call/$id/transfer {\"extension\":\"$transfer\"}"
  echo "  $(call POST "/call/$id/transfer" "{\"extension\":\"$transfer\"}")"
  last=""
  # While it rings the status is "transferring"; it ends up "transferred", or "bridged" again.
  follow "$id" transferred bridged
  echo "  $(call GET "/call/$id" | sed -n 's/.*\("transfer":{[^}]*}\).*/\1/p')"
fi

case "$last" in
  bridged | transferred)
    sleep 2
    echo "DELETE /call/$id"
    echo "  $(call DELETE "/call/$id")"
    echo "  $(date +%T) $(call GET "/call/$id" | member status)"
    ;;
esac

echo "GET /calls"
echo "  $(call GET /calls)"
