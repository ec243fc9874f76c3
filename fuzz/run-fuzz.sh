#!/bin/bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# all at once; fails if any of them reports a finding.
#   run-fuzz.sh BUILD_DIR
# FUZZ_SECONDS sets the time per target (default 90). Each target grows its
# corpus in BUILD_DIR/corpus/<target> from the seeds in fuzz/corpus/<target>;
# findings land in BUILD_DIR/findings/<target>/, logs in BUILD_DIR/<target>.log.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: run-fuzz.sh BUILD_DIR" >&2; exit 2; }
build=$(mkdir -p "$1" && cd "$1" && pwd)
seconds=${FUZZ_SECONDS:-90}
targets=(decode_stream against_liblzma lp_print)

command -v clang++ >/dev/null || { echo "run-fuzz: clang++ not found (scripts/install-deps installs it)" >&2; exit 1; }
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

echo "fuzzing ${targets[*]} for $seconds s each"
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t"
    rm -rf "$build/findings/$t"
    mkdir -p "$build/findings/$t"
    # A 20 s input is a hang: the decoder's work is bounded by its output cap.
    "$build/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$t/" "$build/corpus/$t" "$here/corpus/$t" \
        >"$build/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    status=0
    wait "${pids[$i]}" || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log" | tail -1)
    mapfile -t found < <(ls -A "$build/findings/$t")
    if [ $status -ne 0 ] || [ ${#found[@]} -gt 0 ]; then
        failed=1
        echo "$t: FAILED after ${runs:-?} executions (exit $status); see $build/$t.log"
        for f in "${found[@]}"; do echo "  finding: $build/findings/$t/$f"; done
        grep -m3 -E '^(finding:|==[0-9]+==ERROR|SUMMARY)' "$build/$t.log" | sed 's/^/  /' || true
    else
        echo "$t: ${runs:-?} executions, no findings ($(ls "$build/corpus/$t" | wc -l) inputs in its corpus)"
    fi
done
exit $failed
