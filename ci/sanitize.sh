#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer, in its own build
# folder. Any sanitizer report ends the test that made it, and so fails the run.
#
#   ci/sanitize.sh [BUILD_DIR [CMAKE_OPTION...]]    (default: build-sanitize beside the sources)
#
# Options after BUILD_DIR go to the configuration, e.g. -DCMAKE_COMPILE_WARNING_AS_ERROR=ON in CI.
#
# The compiler is clang when it is installed, gcc otherwise; CC and CXX override the choice.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-sanitize}"
shift $(( $# > 0 ? 1 : 0 ))

if [ -z "${CXX:-}" ]; then
  if command -v clang++ >/dev/null; then
    export CC=clang CXX=clang++
  else
    export CC=gcc CXX=g++
  fi
fi

# Debug information for readable reports; optimised, so the suite stays quick.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DX86_SANITIZE=ON "$@"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
