#!/usr/bin/env bash
# ThreadSanitizer run over the Pi agent bridge, where the caller, the reader
# worker, the exit waiter, the write worker and the progress worker meet, and
# Stop, context ends and child exits race each other.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${TSAN_BUILD_DIR:-build-tsan-pi}
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_TSAN=ON \
  -DORVIK_BENCHMARKS=OFF >/dev/null
cmake --build "$out" --target pi_test fake_agent -j"${JOBS:-2}"
TSAN_OPTIONS=halt_on_error=1 "$out/src/pi/pi_test"
