#include "findings/dedupe.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "findings/formatting.h"

namespace findings {
namespace {

enum class Marks { kKeep, kStrip };

// One pass over the code points: lower-case, optionally drop punctuation,
// and join the white-space separated words with single blanks. Dropping a
// punctuation character never splits a word ("null-pointer" becomes
// "nullpointer").
std::string LowerWords(std::string_view s, Marks marks) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    s.remove_prefix(d.width);
    if (base::IsSpace(d.rune)) {
      pending_space = !out.empty();
      continue;
    }
    char32_t lower = base::ToLowerRune(d.rune);
    if (marks == Marks::kStrip && base::IsPunct(lower)) continue;
    if (pending_space) {
      out += ' ';
      pending_space = false;
    }
    base::AppendRune(out, lower);
  }
  return out;
}

std::string LowerTrimmed(std::string_view s) {
  return base::ToLower(base::TrimSpace(s));
}

// A text made ready for many Jaro-Winkler comparisons as the second text:
// for every byte value it holds, a bit set of its positions and its count.
// Deduplication compares each title with every earlier one, so this is built
// once per title instead of once per pair.
class PreparedText {
 public:
  explicit PreparedText(std::string_view text)
      : text_(text), words_((text.size() + 63) / 64) {
    for (size_t j = 0; j < text.size(); ++j) {
      const auto b = static_cast<unsigned char>(text[j]);
      if (slot_[b] == 0) {
        distinct_.push_back(b);
        counts_.push_back(0);
        masks_.resize(masks_.size() + words_, 0);
        slot_[b] = static_cast<uint16_t>(distinct_.size());
      }
      const size_t k = slot_[b] - 1u;
      ++counts_[k];
      masks_[k * words_ + j / 64] |= uint64_t{1} << (j % 64);
    }
  }

  std::string_view text() const { return text_; }
  size_t words() const { return words_; }
  // Positions of byte `c`, words() words, or nullptr when it never occurs.
  const uint64_t* Positions(char c) const {
    const uint16_t slot = slot_[static_cast<unsigned char>(c)];
    return slot == 0 ? nullptr : &masks_[(slot - 1u) * words_];
  }

  // No pairing can match more bytes than both texts hold of each value.
  size_t MaxMatches(const PreparedText& other) const {
    size_t m = 0;
    for (size_t k = 0; k < distinct_.size(); ++k) {
      const uint16_t slot = other.slot_[distinct_[k]];
      if (slot != 0) m += std::min(counts_[k], other.counts_[slot - 1u]);
    }
    return m;
  }

 private:
  std::string_view text_;
  size_t words_;
  uint16_t slot_[256] = {};  // 0: absent; else 1 + index into the lists
  std::vector<unsigned char> distinct_;
  std::vector<size_t> counts_;
  std::vector<uint64_t> masks_;  // words_ per distinct byte
};

size_t CommonPrefix(std::string_view s1, std::string_view s2) {
  size_t prefix = 0;
  const size_t max_prefix =
      std::min({jaroWinklerMaxPrefix, s1.size(), s2.size()});
  while (prefix < max_prefix && s1[prefix] == s2[prefix]) ++prefix;
  return prefix;
}

double Winkler(size_t m, size_t t, size_t len1, size_t len2, size_t prefix) {
  const double md = static_cast<double>(m);
  const double jaro =
      (md / static_cast<double>(len1) + md / static_cast<double>(len2) +
       static_cast<double>(m - t / 2) / md) /
      3.0;
  return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

// Byte i of s1 takes the first unmatched equal byte of s2 inside its window.
// On bit sets that partner is the lowest set bit of
// (positions & ~matched & window), found a machine word at a time.
double JaroWinklerPrepared(std::string_view s1, const PreparedText& p2) {
  const std::string_view s2 = p2.text();
  if (s1 == s2) return 1.0;
  const size_t len1 = s1.size();
  const size_t len2 = s2.size();
  if (len1 == 0 || len2 == 0) return 0.0;

  const size_t longer = std::max(len1, len2);
  const size_t distance = longer / 2 >= 1 ? longer / 2 - 1 : 0;
  const size_t words = p2.words();

  constexpr size_t kStackWords = 16;  // texts up to 1024 bytes
  uint64_t stack_matched[kStackWords] = {};
  std::vector<uint64_t> heap_matched;
  uint64_t* matched2 = stack_matched;
  if (words > kStackWords) {
    heap_matched.assign(words, 0);
    matched2 = heap_matched.data();
  }
  char stack_bytes[kStackWords * 64];
  std::string heap_bytes;
  char* matched1 = stack_bytes;  // the matched bytes of s1, in order
  if (len1 > sizeof(stack_bytes)) {
    heap_bytes.resize(len1);
    matched1 = heap_bytes.data();
  }

  size_t m = 0;
  for (size_t i = 0; i < len1; ++i) {
    const uint64_t* row = p2.Positions(s1[i]);
    if (row == nullptr) continue;
    const size_t lo = i >= distance ? i - distance : 0;
    const size_t hi = std::min(len2, i + distance + 1);
    if (lo >= hi) continue;
    const size_t first_word = lo / 64;
    const size_t last_word = (hi - 1) / 64;
    for (size_t w = first_word; w <= last_word; ++w) {
      uint64_t bits = row[w] & ~matched2[w];
      if (w == first_word) bits &= ~uint64_t{0} << (lo % 64);
      if (w == last_word && hi % 64 != 0) {
        bits &= (uint64_t{1} << (hi % 64)) - 1;
      }
      if (bits != 0) {
        matched2[w] |= bits & (~bits + 1);  // the lowest set bit
        matched1[m++] = s1[i];
        break;
      }
    }
  }
  if (m == 0) return 0.0;

  // Pair the matched bytes of s1, in order, with the matched positions of
  // s2, in order.
  size_t t = 0;
  size_t k = 0;
  for (size_t w = 0; w < words; ++w) {
    for (uint64_t bits = matched2[w]; bits != 0; bits &= bits - 1) {
      const size_t j = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      if (s2[j] != matched1[k++]) ++t;
    }
  }

  return Winkler(m, t, len1, len2, CommonPrefix(s1, s2));
}

// An upper bound of the score from the byte counts alone; below the
// threshold, the exact score cannot reach it either.
bool MayBeSimilar(std::string_view s1, const PreparedText& p1,
                  const PreparedText& p2) {
  const std::string_view s2 = p2.text();
  if (s1 == s2) return true;
  if (s1.empty() || s2.empty()) return false;
  const size_t m = std::min({p1.MaxMatches(p2), s1.size(), s2.size()});
  if (m == 0) return false;
  const double bound =
      Winkler(m, 0, s1.size(), s2.size(), CommonPrefix(s1, s2));
  // The margin absorbs rounding differences between bound and exact score.
  return bound >= kSimilarityThreshold - 1e-9;
}

// What Deduplicate needs of each finding, computed once instead of once
// per comparison.
struct Keyed {
  std::string fingerprint;
  std::string similarity_title;
  std::unique_ptr<PreparedText> prepared;  // of similarity_title
};

}  // namespace

std::string normalizePath(std::string_view s) {
  std::string path(base::TrimSpace(s));
  std::replace(path.begin(), path.end(), '\\', '/');
  return base::ToLower(path);
}

std::string normalizeText(std::string_view s) {
  return LowerWords(s, Marks::kKeep);
}

std::string stripMarks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    s.remove_prefix(d.width);
    char32_t lower = base::ToLowerRune(d.rune);
    if (!base::IsPunct(lower)) base::AppendRune(out, lower);
  }
  return out;
}

std::string normalizeForSimilarity(std::string_view s) {
  return LowerWords(s, Marks::kStrip);
}

std::string Sha256Hex(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string Fingerprint(const Finding& f) {
  std::string key = base::ToLower(f.Severity);
  key += '|';
  key += base::ToLower(f.Category);
  key += '|';
  key += normalizePath(f.FilePath);
  key += '|';
  key += normalizeForSimilarity(f.Title);
  key += '|';
  key += normalizeText(f.Anchor.NearText);
  return Sha256Hex(key);
}

double jaroWinkler(std::string_view s1, std::string_view s2) {
  return JaroWinklerPrepared(s1, PreparedText(s2));
}

bool matchesExistingComment(const Finding& f,
                            const std::vector<scm::Comment>& comments) {
  const std::string title = LowerTrimmed(f.Title);
  for (const scm::Comment& c : comments) {
    if (LowerTrimmed(c.Body).find(title) != std::string::npos) return true;
  }
  return false;
}

std::vector<Finding> Deduplicate(
    std::vector<Finding>& findings,
    const std::vector<scm::Comment>& existingComments) {
  std::vector<Keyed> keyed;
  keyed.reserve(findings.size());
  for (const Finding& f : findings) {
    keyed.push_back({Fingerprint(f), normalizeForSimilarity(f.Title), nullptr});
  }
  // Prepared only after the vector stops growing: they view its strings.
  for (Keyed& k : keyed) {
    k.prepared = std::make_unique<PreparedText>(k.similarity_title);
  }
  // The comment bodies are lower-cased once here rather than once per
  // finding.
  std::vector<std::string> bodies;
  bodies.reserve(existingComments.size());
  for (const scm::Comment& c : existingComments) {
    bodies.push_back(LowerTrimmed(c.Body));
  }

  std::unordered_map<std::string_view, size_t> first_by_fingerprint;
  std::vector<bool> dropped(findings.size(), false);
  for (size_t i = 0; i < findings.size(); ++i) {
    Finding& f = findings[i];
    auto [it, inserted] = first_by_fingerprint.emplace(keyed[i].fingerprint, i);
    if (!inserted) {
      const size_t k = it->second;
      base::Logf("  [dedup] Exact match:\n        #{}: {}\n        #{}: {}", i,
                 base::Quote(f.Title), k, base::Quote(findings[k].Title));
      f.Status = kStatusDuplicate;
      f.InvalidReason = fmt::format("duplicates finding {}", k);
      dropped[i] = true;
      continue;
    }

    for (size_t j = 0; j < i; ++j) {
      if (dropped[j]) continue;
      const Finding& earlier = findings[j];
      if (earlier.FilePath != f.FilePath || earlier.Severity != f.Severity) {
        continue;
      }
      if (!MayBeSimilar(keyed[i].similarity_title, *keyed[i].prepared,
                        *keyed[j].prepared)) {
        continue;
      }
      const double score =
          JaroWinklerPrepared(keyed[i].similarity_title, *keyed[j].prepared);
      if (score >= kSimilarityThreshold) {
        base::Logf(
            "  [dedup] Similar title (score={:.2f}):\n        #{}: {}\n"
            "        #{}: {}",
            score, i, base::Quote(f.Title), j, base::Quote(earlier.Title));
        f.Status = kStatusDuplicate;
        f.InvalidReason = fmt::format("similar to finding {} (title)", j);
        dropped[i] = true;
        break;
      }
    }
    if (dropped[i]) continue;

    // A posted comment shows the title made inert (escapes, broken
    // mentions), so that form is looked for too.
    const std::string title = LowerTrimmed(f.Title);
    std::string posted = LowerTrimmed(FormatTitle(f.Title));
    if (posted == title) posted.clear();
    for (const std::string& body : bodies) {
      if (body.find(title) != std::string::npos ||
          (!posted.empty() && body.find(posted) != std::string::npos)) {
        f.Status = kStatusSkipped;
        f.InvalidReason = "matches existing comment";
        dropped[i] = true;
        break;
      }
    }
  }

  std::vector<Finding> kept;
  for (size_t i = 0; i < findings.size(); ++i) {
    if (!dropped[i]) kept.push_back(findings[i]);
  }
  return kept;
}

}  // namespace findings
