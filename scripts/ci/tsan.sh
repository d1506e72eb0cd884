#!/usr/bin/env bash
# ThreadSanitizer runs, in one build tree, over the code where threads meet:
# - the request pacer and the transport (pacer thread, context wake-ups,
#   Close from other threads); the slow 429 retry cases add nothing under
#   TSan and are left to the main suites;
# - the Pi agent bridge (caller, reader, exit waiter, write and progress
#   workers; Stop, context ends and child exits racing each other);
# - parallel analysis, where several agents take files from one queue and
#   a failure or the deadline stops them all.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_TSAN=ON \
  -DORVIK_BENCHMARKS=OFF >/dev/null
cmake --build "$out" --target scm_test pi_test fake_agent review_test -j"${JOBS:-2}"
export TSAN_OPTIONS=halt_on_error=1
"$out/src/scm/scm_test" --gtest_filter='-*Final429*:*RetriesOn429*'
"$out/src/pi/pi_test"
"$out/src/review/review_test" --gtest_filter='ReviewerTest.Parallel*'
