#!/usr/bin/env bash
# Bounded libFuzzer runs over the unified-diff parser and the raw-diff
# splitter (clang-19, ASan+UBSan). FUZZ_SECONDS overrides the budget of
# 30 seconds per target; FUZZ_BUILD_DIR the build directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$out" -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DORVIK_FUZZERS=ON -DORVIK_BENCHMARKS=OFF >/dev/null
cmake --build "$out" --target diff_parser_fuzzer diff_split_fuzzer -j"${JOBS:-2}"

run() {  # name, binary, seed dir
  local name=$1 binary=$2 seeds=$3
  mkdir -p "$out/$name.corpus"
  # New inputs go to the scratch corpus; the seeds in the repository stay as
  # they are.
  "$binary" -max_total_time="${FUZZ_SECONDS:-30}" -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$name-" \
    "$out/$name.corpus" "$seeds"
}

run diff_parser_fuzzer "$out/src/diff/diff_parser_fuzzer" src/diff/testdata/fuzz_corpus
run diff_split_fuzzer "$out/src/forgejo/diff_split_fuzzer" src/forgejo/testdata/fuzz_corpus
