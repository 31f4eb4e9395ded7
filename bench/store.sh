#!/usr/bin/env bash
# The store on disk alone (bench/store_bench, no network): the record changes a second its writer
# absorbs (RECORDS changes, default 1,000,000), reading back and taking up RECORDS records, and
# the resident set before and after the retention sweep removes RECORDS ended records. One run
# each; the file lives in the run's scratch directory.
#
#   bash bench/store.sh
source "$(dirname "$0")/lib.sh"
build store_bench
RECORDS=${RECORDS:-1000000}
taskset -c "$SERVER_CPU" "$BUILD/bench/store_bench" changes "$TMP" "$RECORDS"
taskset -c "$SERVER_CPU" "$BUILD/bench/store_bench" load "$TMP" "$RECORDS"
taskset -c "$SERVER_CPU" "$BUILD/bench/store_bench" sweep "$RECORDS"
