#!/usr/bin/env bash
# Builds the project and runs the tests.
#
#   scripts/test.sh           everything, as CI runs it: the whole suite in a
#                             Release build, again under AddressSanitizer +
#                             UndefinedBehaviorSanitizer, then the extra suites
#                             in scripts/ci/ (ThreadSanitizer, fuzzing)
#   scripts/test.sh --quick   the Release build and its suite only
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}

quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *)
    echo "usage: $0 [--quick]" >&2
    exit 2
    ;;
esac

# Cheap when everything is present already.
bash scripts/install-deps.sh

# The real Pi agent for the integration tests and the Node.js it runs on,
# pinned in agent/package-lock.json.
bash scripts/install-agent.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
if $quick; then
  exit 0
fi

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_SANITIZE=ON -DORVIK_BENCHMARKS=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

# Further suites (ThreadSanitizer, bounded fuzzing, ...), one script each.
for extra in scripts/ci/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  bash "$extra"
done
