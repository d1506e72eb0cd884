#!/usr/bin/env bash
# Bounded libFuzzer run over the unified-diff parser (clang-19, ASan+UBSan).
# FUZZ_SECONDS overrides the 45-second budget.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${FUZZ_BUILD_DIR:-build-fuzz-diff}
mkdir -p "$out/corpus"
clang++-19 -std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -Isrc \
  src/diff/parser_fuzzer.cc src/diff/parser.cc src/diff/line_map.cc \
  src/base/error.cc src/base/quote.cc src/base/text.cc \
  $(pkg-config --cflags --libs re2 libutf8proc) -lfmt \
  -o "$out/diff_parser_fuzzer"
# New inputs go to the scratch corpus; the seeds in the repository stay as
# they are.
"$out/diff_parser_fuzzer" -max_total_time="${FUZZ_SECONDS:-45}" -max_len=4096 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$out/corpus" src/diff/testdata/fuzz_corpus
