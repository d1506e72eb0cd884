#!/usr/bin/env bash
# Bounded libFuzzer runs over the unified-diff parser and the raw-diff
# splitter (clang-19, ASan+UBSan). FUZZ_SECONDS overrides the budget of
# 30 seconds per target.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${FUZZ_BUILD_DIR:-build-fuzz-diff}
common=(src/diff/parser.cc src/diff/line_map.cc src/base/error.cc
        src/base/quote.cc src/base/text.cc)
flags=(-std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Isrc)
libs=($(pkg-config --cflags --libs re2 libutf8proc) -lfmt)

run() {  # name, seed dir, sources...
  local name=$1 seeds=$2
  shift 2
  mkdir -p "$out/$name.corpus"
  clang++-19 "${flags[@]}" "$@" "${common[@]}" "${libs[@]}" -o "$out/$name"
  # New inputs go to the scratch corpus; the seeds in the repository stay as
  # they are.
  "$out/$name" -max_total_time="${FUZZ_SECONDS:-30}" -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$name-" \
    "$out/$name.corpus" "$seeds"
}

run diff_parser_fuzzer src/diff/testdata/fuzz_corpus src/diff/parser_fuzzer.cc
run diff_split_fuzzer src/forgejo/testdata/fuzz_corpus \
  src/forgejo/diff_split_fuzzer.cc src/forgejo/diff_split.cc
