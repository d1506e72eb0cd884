#!/usr/bin/env bash
# Bounded libFuzzer run over validation, anchor resolution, deduplication and
# comment formatting (clang-19, ASan+UBSan). FUZZ_SECONDS overrides the
# 45-second budget; FUZZ_BUILD_DIR the build directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v clang++-19 >/dev/null 2>&1; then
  echo "fuzz-findings: clang++-19 not found, skipping (apt-get install clang-19 libclang-rt-19-dev)"
  exit 0
fi
out=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$out" -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DORVIK_FUZZERS=ON -DORVIK_BENCHMARKS=OFF >/dev/null
cmake --build "$out" --target findings_fuzzer -j"${JOBS:-2}"
mkdir -p "$out/findings_fuzzer.corpus"
# New inputs go to the scratch corpus; the seeds in the repository stay as
# they are.
"$out/src/findings/findings_fuzzer" -max_total_time="${FUZZ_SECONDS:-45}" -max_len=8192 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out/findings_fuzzer-" \
  "$out/findings_fuzzer.corpus" src/findings/testdata/fuzz_corpus
