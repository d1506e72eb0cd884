#include "findings/dedupe.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"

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

// Flags for one side of a comparison; titles are short, so the common case
// needs no allocation.
class MatchFlags {
 public:
  explicit MatchFlags(size_t n) {
    if (n > sizeof(inline_)) {
      heap_ = std::make_unique<uint8_t[]>(n);
      data_ = heap_.get();
    }
    std::fill_n(data_, n, 0);
  }
  uint8_t& operator[](size_t i) { return data_[i]; }

 private:
  uint8_t inline_[256];
  std::unique_ptr<uint8_t[]> heap_;
  uint8_t* data_ = inline_;
};

// What Deduplicate needs of each finding, computed once instead of once
// per comparison.
struct Keyed {
  std::string fingerprint;
  std::string similarity_title;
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

double jaroWinkler(std::string_view s1, std::string_view s2) {
  if (s1 == s2) return 1.0;
  const size_t len1 = s1.size();
  const size_t len2 = s2.size();
  if (len1 == 0 || len2 == 0) return 0.0;

  const size_t longer = std::max(len1, len2);
  const size_t distance = longer / 2 >= 1 ? longer / 2 - 1 : 0;

  MatchFlags matched1(len1);
  MatchFlags matched2(len2);
  size_t m = 0;
  for (size_t i = 0; i < len1; ++i) {
    const size_t lo = i >= distance ? i - distance : 0;
    const size_t hi = std::min(len2, i + distance + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!matched2[j] && s1[i] == s2[j]) {
        matched1[i] = 1;
        matched2[j] = 1;
        ++m;
        break;
      }
    }
  }
  if (m == 0) return 0.0;

  size_t t = 0;
  size_t k = 0;
  for (size_t i = 0; i < len1; ++i) {
    if (!matched1[i]) continue;
    while (!matched2[k]) ++k;
    if (s1[i] != s2[k]) ++t;
    ++k;
  }

  const double md = static_cast<double>(m);
  const double jaro =
      (md / static_cast<double>(len1) + md / static_cast<double>(len2) +
       static_cast<double>(m - t / 2) / md) /
      3.0;

  size_t prefix = 0;
  const size_t max_prefix = std::min({jaroWinklerMaxPrefix, len1, len2});
  while (prefix < max_prefix && s1[prefix] == s2[prefix]) ++prefix;
  return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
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
    keyed.push_back({Fingerprint(f), normalizeForSimilarity(f.Title)});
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
      const double score =
          jaroWinkler(keyed[i].similarity_title, keyed[j].similarity_title);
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

    const std::string title = LowerTrimmed(f.Title);
    for (const std::string& body : bodies) {
      if (body.find(title) != std::string::npos) {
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
