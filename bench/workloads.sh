#!/usr/bin/env bash
# Host instructions per guest instruction inside VMn_Start, under callgrind, for each guest
# workload of bench/guest, each run once from a fresh machine to its hlt by x86probe.
#
#   bench/workloads.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build (beside bench/); the workloads are its gen/guest/*.bin, which the
# build assembles with nasm. Installs valgrind with apt-get if missing.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
probe="$build/bin/x86probe"
guest="$build/gen/guest"

[ -x "$probe" ] || { echo "workloads.sh: $probe not found; build first (cmake --build $build)" >&2; exit 1; }
[ -d "$guest" ] || { echo "workloads.sh: no $guest; the build assembles it when nasm is installed" >&2; exit 1; }

if ! command -v valgrind >/dev/null; then
  echo "installing: valgrind"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends valgrind >/dev/null
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "callgrind, host instructions inside VMn_Start per guest instruction:"
for name in alu strings sieve; do
  # The probe fails when the workload does not reach its hlt, or reaches it after a count other
  # than the host model's (an incomplete core); its count is still printed.
  out=$(valgrind --tool=callgrind --callgrind-out-file="$work/cg.$name" --toggle-collect='VMn_Start' \
    "$probe" workload "$guest/$name.bin" 2>"$work/$name.err") && through=yes || through=no
  ir=$(grep -o 'Collected : [0-9]*' "$work/$name.err" | awk '{ print $3 }')
  n=$(awk '/^instructions/ { print $2 }' <<<"$out")
  if [ "$through" = yes ]; then
    awk -v name="$name" -v ir="$ir" -v n="$n" 'BEGIN {
      printf "  %-8s %d for %d guest instructions = %.1f per instruction\n", name, ir, n, ir / n }'
  else
    echo "  $name: not run through: $(tr '\n' ' ' <<<"$out")"
  fi
done
