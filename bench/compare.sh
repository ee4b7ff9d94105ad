#!/usr/bin/env bash
# Speed of x86vm's listing against the usual disassemblers, on one file in one run, and the
# host instructions of the listing and of the machine loop under callgrind.
#
#   bench/compare.sh [BUILD_DIR [FILE]]
#
# BUILD_DIR defaults to build (beside bench/), FILE to the benchmarks' seeded random 1 MiB,
# written by x86probe. Prints:
#   - x86vm's own printed disassembly time, and the whole-process times of `ZydisDisasm -16`,
#     Capstone's `cstool -s x16`, `ndisasm -b16` and `objdump -D -b binary -mi8086` on FILE
#     (best of $RUNS runs each), as ratios, the fastest peer's against the target of 20;
#   - callgrind counts: host instructions inside Disasm per listed line and inside VMn_Start
#     per dispatched instruction (on FILE's bytes as guest code, $GUEST_INSTRUCTIONS of them);
#   - x86vm's peak resident memory on FILE and on an empty file.
# cstool takes its input as one hexadecimal argument, which Linux caps at 128 KiB: it lists FILE
# in pieces of 65,535 bytes, one process each, each from its own start address, and its time is
# the sum of those processes (the hexadecimal text is made beforehand, outside the times).
# Installs zydis-tools, capstone-tool, xxd, nasm (for ndisasm), binutils (objdump), valgrind and
# time with apt-get if missing.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
bin="$build/bin"
RUNS="${RUNS:-5}"
GUEST_INSTRUCTIONS="${GUEST_INSTRUCTIONS:-1000000}"

for program in x86vm x86probe; do
  if [ ! -x "$bin/$program" ]; then
    echo "compare.sh: $bin/$program not found; build first (cmake --build $build)" >&2
    exit 1
  fi
done

need=()
command -v ZydisDisasm >/dev/null || need+=(zydis-tools)
command -v cstool >/dev/null || need+=(capstone-tool)
command -v xxd >/dev/null || need+=(xxd)
command -v ndisasm >/dev/null || need+=(nasm)
command -v objdump >/dev/null || need+=(binutils)
command -v valgrind >/dev/null || need+=(valgrind)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

file="${2:-}"
if [ -z "$file" ]; then
  file="$work/random.bin"
  "$bin/x86probe" random "$file"
fi
[ -r "$file" ] || { echo "compare.sh: cannot read $file" >&2; exit 1; }

# Seconds taken by one run of a command, its output to a file.
whole_process() {
  local out="$1"; shift
  local t0=$EPOCHREALTIME
  "$@" > "$out"
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

# The smallest of the arguments.
least() { printf '%s\n' "$@" | sort -g | head -n 1; }

# cstool's pieces of FILE's first 1 MiB, as the hexadecimal argument and the start address of each.
cstool_piece=65535
mkdir "$work/cstool"
head -c 1048576 "$file" | split -b "$cstool_piece" -d -a 3 - "$work/cstool/piece."
for piece in "$work"/cstool/piece.*; do xxd -p "$piece" | tr -d '\n' > "$piece.hex"; done
cstool_run() {
  local t0=$EPOCHREALTIME piece hex index=0
  for piece in "$work"/cstool/piece.*[0-9]; do
    hex=$(< "$piece.hex")
    cstool -s x16 "$hex" "$(printf '%x' $(( index * cstool_piece )))" > "$piece.out"
    index=$(( index + 1 ))
  done
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

x86vm_times=() zydis_times=() cstool_times=() ndisasm_times=() objdump_times=()
for ((run = 0; run < RUNS; run++)); do
  "$bin/x86vm" "$file" > "$work/x86vm.out"
  # The line before the last holds the listing's time (after the last listing line's text
  # when the listing ends in an open line).
  x86vm_times+=("$(tail -n 2 "$work/x86vm.out" | head -n 1 | awk '{ print $NF }')")
  zydis_times+=("$(whole_process "$work/zydis.out" ZydisDisasm -16 "$file")")
  cstool_times+=("$(cstool_run)")
  ndisasm_times+=("$(whole_process "$work/ndisasm.out" ndisasm -b16 "$file")")
  objdump_times+=("$(whole_process "$work/objdump.out" objdump -D -b binary -mi8086 "$file")")
done
x86vm_best="$(least "${x86vm_times[@]}")"
zydis_best="$(least "${zydis_times[@]}")"
cstool_best="$(least "${cstool_times[@]}")"
ndisasm_best="$(least "${ndisasm_times[@]}")"
objdump_best="$(least "${objdump_times[@]}")"

# Listing lines: everything but the rate line and the two time lines.
lines=$(( $(wc -l < "$work/x86vm.out") - 2 ))
size=$(stat -c %s "$file")

echo "file: $file ($size bytes; x86vm lists the first 1048576), $lines listed lines"
echo "times, best of $RUNS runs (seconds):"
printf '  x86vm, its printed disassembly time       %s\n' "$x86vm_best"
printf '  ZydisDisasm -16, whole process            %s\n' "$zydis_best"
printf '  cstool -s x16, whole processes (pieces)   %s\n' "$cstool_best"
printf '  ndisasm -b16, whole process               %s\n' "$ndisasm_best"
printf '  objdump -D -b binary -mi8086, whole       %s\n' "$objdump_best"
awk -v x="$x86vm_best" -v z="$zydis_best" -v c="$cstool_best" -v n="$ndisasm_best" -v o="$objdump_best" 'BEGIN {
  fastest = z; if (c < fastest) fastest = c; if (n < fastest) fastest = n; if (o < fastest) fastest = o
  printf "ratios to x86vm: Zydis %.1f, Capstone %.1f, ndisasm %.1f, objdump %.1f; fastest peer %.1f (target >= 20)\n",
    z / x, c / x, n / x, o / x, fastest / x
}'

# Host instructions, callgrind: the collected count of each probe run is what ran inside the
# toggled function (and what it called).
collected() { grep -o 'Collected : [0-9]*' | awk '{ print $3 }'; }

listing_ir=$(valgrind --tool=callgrind --callgrind-out-file="$work/cg.list" \
  --toggle-collect='Disasm(*ListingSink*' "$bin/x86probe" list "$file" 2>&1 >/dev/null | collected)
guest_out=$(valgrind --tool=callgrind --callgrind-out-file="$work/cg.vm" \
  --toggle-collect='VMn_Start' "$bin/x86probe" run "$file" "$GUEST_INSTRUCTIONS" 2>"$work/vm.err")
vm_ir=$(collected < "$work/vm.err")
dispatched=$(awk '/^instructions/ { print $2 }' <<<"$guest_out")

echo "callgrind, host instructions:"
awk -v ir="$listing_ir" -v n="$lines" 'BEGIN {
  printf "  inside Disasm: %d for %d lines = %.1f per listed line (target 60-75)\n", ir, n, ir / n }'
awk -v ir="$vm_ir" -v n="$dispatched" 'BEGIN {
  printf "  inside VMn_Start: %d for %d instructions = %.1f per dispatched instruction (target <= 50)\n", ir, n, ir / n }'

# Peak resident memory of x86vm, in KiB.
: > "$work/empty.bin"
peak() { /usr/bin/time -f '%M' "$bin/x86vm" "$1" 2>&1 >/dev/null | tail -n 1; }
peak_file=$(peak "$file")
peak_empty=$(peak "$work/empty.bin")
echo "x86vm peak resident memory: $peak_file KiB on the file, $peak_empty KiB on an empty file," \
  "$(( peak_file - peak_empty )) KiB more (target <= 4096)"
