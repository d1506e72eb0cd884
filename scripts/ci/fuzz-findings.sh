#!/usr/bin/env bash
# Bounded libFuzzer run over validation, anchor resolution, deduplication and
# comment formatting (clang-19, ASan+UBSan). FUZZ_SECONDS overrides the
# 45-second budget; FUZZ_BUILD_DIR the scratch directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v clang++-19 >/dev/null 2>&1; then
  echo "fuzz-findings: clang++-19 not found, skipping (apt-get install clang-19 libclang-rt-19-dev)"
  exit 0
fi
out=${FUZZ_BUILD_DIR:-build-fuzz-findings}
mkdir -p "$out/corpus"
clang++-19 -std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -Isrc \
  src/findings/findings_fuzzer.cc \
  src/findings/dedupe.cc src/findings/finding.cc src/findings/formatting.cc \
  src/findings/validation.cc src/anchors/resolver.cc \
  src/diff/parser.cc src/diff/line_map.cc \
  src/base/error.cc src/base/log.cc src/base/quote.cc src/base/text.cc \
  $(pkg-config --cflags --libs re2 libutf8proc spdlog fmt libcrypto) \
  -o "$out/findings_fuzzer"
# New inputs go to the scratch corpus; the seeds in the repository stay as
# they are.
"$out/findings_fuzzer" -max_total_time="${FUZZ_SECONDS:-45}" -max_len=8192 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$out/corpus" src/findings/testdata/fuzz_corpus
