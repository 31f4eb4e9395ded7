#!/usr/bin/env bash
# The Debian package: its control data and file list (dpkg-deb), lintian's verdict, the systemd
# unit as systemd-analyze verifies it in the unpacked package, the settings file, and the
# unpacked service started the way the unit starts it, against the unpacked simulator.
#
# Usage: package_test.sh BUILD_DIR [PACKAGE.deb]
# Without a package (and without CB_DEB in the environment) the package is made from BUILD_DIR
# with cpack first. Only loopback traffic.
set -euo pipefail
build=$1
deb=${2:-${CB_DEB:-}}
scratch=$(mktemp -d)
chmod 755 "$scratch" # the service runs as another user below
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
passed=0
check() { # description, command...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failures=$((failures + 1))
    echo "FAILED: $what" >&2
  fi
}

if [ -z "$deb" ]; then
  cmake --build "$build" --target callbridge pbxsim package_files >/dev/null
  (cd "$build" && cpack -G DEB -B "$scratch/cpack" >/dev/null)
  deb=$(echo "$scratch"/cpack/callbridge_*_amd64.deb)
fi
[ -f "$deb" ] || { echo "no package: $deb" >&2; exit 1; }
echo "package: $deb"

# Control data.
field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
check "file name callbridge_<version>_amd64.deb" \
  test "$(basename "$deb")" = "callbridge_${version}_amd64.deb"
check "package name" test "$(field Package)" = callbridge
check "architecture" test "$(field Architecture)" = amd64
check "a maintainer" test -n "$(field Maintainer)"
# The dependencies, from dpkg-shlibdeps: the shared libraries the executables are linked to.
depends=$(field Depends)
for lib in libc6 libssl3 libsqlite3-0 libstdc++6; do
  check "depends on $lib: $depends" grep -qxF "$lib" <<<"$(sed -E 's/ \([^)]*\)//g; s/, /\n/g' <<<"$depends")"
done
check "the settings file is the only conffile" \
  test "$(dpkg-deb -I "$deb" conffiles)" = "/etc/callbridge/callbridge.env"

# File list: each file with its mode and owner.
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
for entry in \
  "-rwxr-xr-x root/root ./usr/bin/callbridge" \
  "-rwxr-xr-x root/root ./usr/bin/pbxsim" \
  "-rw-r--r-- root/root ./lib/systemd/system/callbridge.service" \
  "-rw-r----- root/root ./etc/callbridge/callbridge.env" \
  "-rw-r--r-- root/root ./usr/share/doc/callbridge/README.md" \
  "-rw-r--r-- root/root ./usr/share/doc/callbridge/copyright" \
  "-rw-r--r-- root/root ./usr/share/doc/callbridge/changelog.gz" \
  "-rw-r--r-- root/root ./usr/share/man/man1/callbridge.1.gz" \
  "-rw-r--r-- root/root ./usr/share/man/man1/pbxsim.1.gz" \
  "-rw-r--r-- root/root ./usr/share/lintian/overrides/callbridge"; do
  check "contains $entry" grep -qxF -- "$entry" <<<"$listing"
done
for page in api.md architecture.md benchmarks.md configuration.md development.md operations.md \
  openapi.yaml; do
  check "contains the page docs/$page" \
    grep -qxF -- "-rw-r--r-- root/root ./usr/share/doc/callbridge/docs/$page" <<<"$listing"
done
files=$(grep -c '^-' <<<"$listing")
check "exactly these 17 files, found $files" test "$files" -eq 17

# lintian: clean, but for what the package's overrides explain.
if lintian --fail-on error,warning "$deb" >"$scratch/lintian" 2>&1; then
  passed=$((passed + 1))
else
  failures=$((failures + 1))
  echo "FAILED: lintian" >&2
fi
sed 's/^/lintian: /' "$scratch/lintian"

# Unpacked into a scratch root.
root=$scratch/root
dpkg -x "$deb" "$root"
# Both executables linked as Debian links a network service: dynamically, position-independent,
# with the hardening flags. hardening-check leaves out control-flow protection: the code is built
# with it, but Debian 12's C start files are not, so the linker does not mark the executables.
for program in callbridge pbxsim; do
  check "$program is a dynamically linked PIE: $(file -b "$root/usr/bin/$program")" \
    grep -q 'pie executable.*dynamically linked' <<<"$(file -b "$root/usr/bin/$program")"
  if hardening-check --nocfprotection "$root/usr/bin/$program" >"$scratch/hardening" 2>&1; then
    passed=$((passed + 1))
  else
    failures=$((failures + 1))
    echo "FAILED: hardening-check $program:" >&2
    cat "$scratch/hardening" >&2
  fi
done
check "the unpacked service prints the package's version" \
  grep -q "^callbridge $version\b" <<<"$("$root/usr/bin/callbridge" --version)"

# The unit, verified against the unpacked root, which gets the system's own units beside the
# package's (systemd-analyze looks for sysinit.target and the like there). Warnings count as
# failures: verify reports an unknown key without failing.
mkdir -p "$root/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
# ExecReload's kill, which procps puts in every Debian system, with Debian 12's /bin -> usr/bin.
cp /usr/bin/kill "$root/usr/bin/"
ln -s usr/bin "$root/bin"
if systemd-analyze verify --man=no --root="$root" /lib/systemd/system/callbridge.service \
  >"$scratch/verify" 2>&1 && [ ! -s "$scratch/verify" ]; then
  passed=$((passed + 1))
else
  failures=$((failures + 1))
  echo "FAILED: systemd-analyze verify:" >&2
  cat "$scratch/verify" >&2
fi
unit=$root/lib/systemd/system/callbridge.service
for line in EnvironmentFile=/etc/callbridge/callbridge.env ExecStart=/usr/bin/callbridge \
  'ExecReload=/bin/kill -HUP $MAINPID' \
  Type=notify WatchdogSec=30s DynamicUser=yes Restart=on-failure LimitNOFILE=65536 NoNewPrivileges=yes \
  ProtectSystem=strict ProtectHome=yes PrivateTmp=yes PrivateDevices=yes \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" CapabilityBoundingSet= \
  SystemCallFilter=@system-service MemoryDenyWriteExecute=yes WorkingDirectory=/ \
  StateDirectory=callbridge; do
  check "unit has $line" grep -qxF -- "$line" "$unit"
done

# The settings file: only comments, blank lines and assignments; every setting of --help in
# it, with its default when uncommented as a shell reads it, the required ones empty, and the
# store's file set where the unit's state directory keeps it.
envfile=$root/etc/callbridge/callbridge.env
check "settings file holds only comments and assignments" \
  test -z "$(grep -vE '^(#.*|[A-Z_]+=.*|)$' "$envfile")"
help=$("$root/usr/bin/callbridge" --help)
uncommented=$scratch/uncommented.env
sed -E 's/^#([A-Z_]+=)/\1/' "$envfile" >"$uncommented"
settings=0
while read -r name value; do
  settings=$((settings + 1))
  { [ "$value" = required ] || [ "$value" = optional ]; } && value=""
  [ "$name" = STATE_DB ] && value=/var/lib/callbridge/calls.db
  got=$(env -i bash -c 'set -a; . "$1"; printf %s "${!2-unset}"' _ "$uncommented" "$name")
  check "$name uncommented gives '$value', got '$got'" test "$got" = "$value"
done < <(sed -nE -e 's/^  ([A-Z_]+) +\(default: (.*)\)$/\1 \2/p' \
  -e 's/^  ([A-Z_]+) +\((required|optional)\)$/\1 \2/p' <<<"$help")
check "--help lists 24 settings, found $settings" test "$settings" -eq 24
check "the required settings are empty assignments, the store's file is set" \
  test "$(grep -E '^[A-Z_]+=' "$envfile" | tr '\n' ' ')" = \
  "ARI_USER= ARI_PASS= API_TOKEN= STATE_DB=/var/lib/callbridge/calls.db "

# The unpacked simulator as the PBX, on a free loopback port.
PBXSIM_PASS="pkg pw" "$root/usr/bin/pbxsim" --listen 127.0.0.1:0 --quiet 2>"$scratch/pbxsim.log" &
pids+=($!)
waitline() { # file, pattern: waits up to 10 s for an extended regex in the file
  for _ in $(seq 200); do
    grep -qsE "$2" "$1" && return 0
    sleep 0.05
  done
  echo "no line matching '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}
waitline "$scratch/pbxsim.log" 'listening on 127\.0\.0\.1:[0-9]+'
pbx_port=$(sed -nE 's/.*\[sim\] listening on 127\.0\.0\.1:([0-9]+).*/\1/p' "$scratch/pbxsim.log")
api_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# The operator's edit of the settings file: the secrets filled in, the PBX and the port set; the
# store's file in a directory of the test's, writable by the user the service runs as.
mkdir -p "$scratch/state"
[ "$(id -u)" -eq 0 ] && chown 65534:65534 "$scratch/state"
cp "$envfile" "$scratch/callbridge.env"
sed -i -E -e 's/^ARI_USER=$/ARI_USER=asterisk/' -e "s/^ARI_PASS=\$/ARI_PASS='pkg pw'/" \
  -e 's/^API_TOKEN=$/API_TOKEN=pkg-token/' \
  -e "s|^#ARI_HOST=.*|ARI_HOST=http://127.0.0.1:$pbx_port|" \
  -e "s|^#ARI_WS_HOST=.*|ARI_WS_HOST=ws://127.0.0.1:$pbx_port|" \
  -e "s|^#API_PORT=.*|API_PORT=$api_port|" \
  -e "s|^STATE_DB=.*|STATE_DB=$scratch/state/calls.db|" "$scratch/callbridge.env"
check "the edit set seven settings" test "$(grep -cE '^[A-Z_]+=.' "$scratch/callbridge.env")" -eq 7

# Started as the unit starts it: with only the settings file's variables, which are read with
# the rights of whoever starts it (systemd: root), in the root directory, and (when this runs as
# root) as an unprivileged user without new privileges, as DynamicUser and NoNewPrivileges do.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs)
fi
(cd / && exec env -i bash -c 'set -a; . "$1"; set +a; shift; exec "$@"' _ \
  "$scratch/callbridge.env" "${as_user[@]}" "$root/usr/bin/callbridge") 2>"$scratch/service.log" &
pids+=($!)
check "the service logs its listening line" waitline "$scratch/service.log" "\[api\] listening on :$api_port\$"
check "the service reaches the PBX" waitline "$scratch/service.log" '\[ws\] connected$'
health=""
for _ in $(seq 100); do
  health=$(curl -sS --max-time 5 "http://127.0.0.1:$api_port/health" 2>/dev/null) && break
  sleep 0.05
done
check "GET /health answers {\"status\":\"ok\"}, got '$health'" test "$health" = '{"status":"ok"}'
calls=$(curl -sS --max-time 5 -H 'Authorization: Bearer pkg-token' "http://127.0.0.1:$api_port/calls")
check "the token from the settings file opens GET /calls, got '$calls'" test "$calls" = '[]'
check "the service keeps its records in the store's file" waitline "$scratch/service.log" \
  "\[store\] 0 records read from $scratch/state/calls.db\$"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
