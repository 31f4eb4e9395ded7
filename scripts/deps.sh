#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests or the benchmarks need and that are
# missing. Usage: scripts/deps.sh [build|test|bench|smoke|package]
set -euo pipefail
# dpkg-dev's dpkg-buildflags gives the build its hardening flags.
want=(cmake make g++ pkg-config dpkg-dev libboost1.81-dev libboost-url1.81-dev libssl-dev
      libsqlite3-dev ca-certificates curl)
# Making the Debian package (dpkg-shlibdeps, file, help2man) and checking it (lintian,
# devscripts' hardening-check, systemd-analyze).
packaging=(dpkg-dev file help2man lintian devscripts systemd)
case "${1:-build}" in
  test) want+=(googletest libgtest-dev libgmock-dev libbenchmark-dev procps clang libclang-rt-14-dev
               clang-format ccache ninja-build git util-linux python3 python3-jsonschema python3-yaml
               "${packaging[@]}") ;;
  package) want+=(git "${packaging[@]}") ;;
  bench) want+=(googletest libgtest-dev libgmock-dev libbenchmark-dev wrk nginx-light util-linux procps
                valgrind) ;;
  smoke) want+=(googletest libgtest-dev libgmock-dev libbenchmark-dev util-linux procps) ;;
esac
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
