#!/usr/bin/env bash
# Builds the libFuzzer targets in their own build folder and runs each for SECONDS, starting from
# its committed seed corpus. A crash, a leak, a sanitizer report or a hang of one input fails the
# run, and the reproducer is printed with the command that replays it.
#
#   fuzz/run.sh SECONDS [TARGET...]     (targets: disasm machine calltab asmmerge; default all)
#
# Environment: FUZZ_BUILD (build folder, default build-fuzz beside the sources), FUZZ_JOBS (how
# many targets run at once, default 4).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:?usage: fuzz/run.sh SECONDS [TARGET...]}"
shift
build="${FUZZ_BUILD:-$root/build-fuzz}"
jobs="${FUZZ_JOBS:-4}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DX86_FUZZ=ON -DX86_SANITIZE=ON -DX86_BUILD_TESTS=OFF -DX86_BUILD_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*_fuzz.cpp; do
    t="$(basename "$source" _fuzz.cpp)"
    targets+=("$t")
  done
fi
cmake --build "$build" -j 8 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# One target: new inputs go to a working corpus in the build folder, so the committed seeds stay
# as they are; findings go to findings/<target>/.
run_target() {
  local t="$1" work="$build/fuzz-work/$1" found="$build/findings/$1"
  mkdir -p "$work" "$found"
  "$build/bin/fuzz_$t" "$work" "$root/fuzz/corpus/$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -artifact_prefix="$found/" -print_final_stats=1 >"$build/fuzz-$t.log" 2>&1
}

pids=() names=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  echo "fuzzing $t for ${seconds}s"
  run_target "$t" & pids+=($!) names+=("$t")
done

failed=0
for i in "${!pids[@]}"; do
  t="${names[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$t.log" | grep -o '[0-9]*$' || true)"
    echo "fuzz_$t: no finding in ${seconds}s (${runs:-?} inputs)"
    continue
  fi
  failed=1
  echo "fuzz_$t: FINDING"
  grep -E 'ERROR|SUMMARY|runtime error|fuzz:' "$build/fuzz-$t.log" | head -20 || true
  for artefact in "$build/findings/$t"/*; do
    [ -f "$artefact" ] || continue
    echo "reproducer $artefact ($(stat -c %s "$artefact") bytes):"
    od -An -tx1 -v "$artefact" | head -32
    echo "replay: $build/bin/fuzz_$t '$artefact'"
  done
  echo "full log: $build/fuzz-$t.log"
done
exit "$failed"
