#!/usr/bin/env bash
# Micro-benchmarks (Google Benchmark) of the hot pieces: the JSON writer, a record's JSON form,
# decoding a request body and decoding an event; medians of RUNS repetitions, on one core.
#
#   bash bench/micro.sh          (RUNS=5 by default)
source "$(dirname "$0")/lib.sh"
build micro_bench
taskset -c "$SERVER_CPU" "$BUILD/bench/micro_bench" --benchmark_repetitions="$RUNS" \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >"$TMP/micro.csv"
echo
row benchmark "ns per operation (median)"
row --- ---
awk -F, '$1 ~ /_median"$/ {gsub(/"/, "", $1); sub(/_median$/, "", $1); printf "| %s | %.1f |\n", $1, $4}' \
  "$TMP/micro.csv"
