#!/usr/bin/env bash
# ThreadSanitizer run over the request pacer and the transport, whose pacer
# thread, context wake-ups and Close from other threads meet there. The slow
# 429 retry cases add nothing under TSan and are left to the main suites.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${TSAN_BUILD_DIR:-build-tsan-scm}
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_TSAN=ON \
  -DORVIK_BENCHMARKS=OFF >/dev/null
cmake --build "$out" --target scm_test -j"${JOBS:-2}"
TSAN_OPTIONS=halt_on_error=1 "$out/src/scm/scm_test" \
  --gtest_filter='-*Final429*:*RetriesOn429*'
