/*
 * Checks the findings deduplication against hand-computed Jaro-Winkler scores, against a textbook
 * window scan on random inputs, and against a brute-force all-pairs deduplication. It then pins
 * down normalisation, fingerprints, and the statuses, reasons, order and log lines that
 * Deduplicate produces. F builds a validated security finding that defaults to a.py, high and near
 * text q, so each case states only what differs. Titles reduces a result to its titles for
 * matching with ElementsAre.
 */
#include "findings/dedupe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "findings/formatting.h"

namespace findings {
namespace {

using ::testing::ElementsAre;

Finding F(std::string title, std::string path = "a.py",
          std::string severity = "high", std::string near = "q") {
  Finding f;
  f.Severity = std::move(severity);
  f.Category = "security";
  f.FilePath = std::move(path);
  f.Title = std::move(title);
  f.Anchor.NearText = std::move(near);
  f.Status = kStatusValidated;
  return f;
}

std::vector<std::string> Titles(const std::vector<Finding>& list) {
  std::vector<std::string> out;
  for (const Finding& f : list) out.push_back(f.Title);
  return out;
}

TEST(JaroWinklerTest, KnownValues) {
  const struct {
    const char* a;
    const char* b;
    double want;
  } cases[] = {
      {"martha", "marhta", 0.9611},
      {"dwayne", "duane", 0.84},
      {"abc", "bca", 0.0},  // match distance 0
      {"", "", 1.0},
      {"", "a", 0.0},
      {"a", "a", 1.0},
      {"sql injection in login handler", "sql injection in logout handler",
       0.9530},
      {"race condition in cache", "race in cache", 0.8823},
      {"crate", "trace", 0.7333},
  };
  // Each pair is scored both ways. For martha/marhta the window is 6/2-1=2 and all six bytes
  // match; the t/h swap counts 2, so t/2=1 and jaro=(6/6+6/6+5/6)/3=0.9444. The common prefix of 3
  // adds 0.3*(1-0.9444), giving 0.9611.
  for (const auto& c : cases) {
    EXPECT_NEAR(jaroWinkler(c.a, c.b), c.want, 0.0005) << c.a << " / " << c.b;
    EXPECT_NEAR(jaroWinkler(c.b, c.a), c.want, 0.0005) << c.b << " / " << c.a;
  }
  // Bytes, not characters: one differing byte of a two-byte character.
  EXPECT_LT(jaroWinkler("\u00e9", "\u00e8"), 1.0);
  // With one differing byte in 1000, 999 bytes match with no transpositions, so
  // jaro=(0.999+0.999+1)/3≈0.9993 before the prefix bonus. The bit sets here span 16 machine
  // words.
  std::string long_a(1000, 'a'), long_b(1000, 'a');
  long_b[500] = 'b';
  EXPECT_GT(jaroWinkler(long_a, long_b), 0.99);
}

// The textbook form: scan the window byte by byte.
double ReferenceJaroWinkler(const std::string& s1, const std::string& s2) {
  if (s1 == s2) return 1.0;
  if (s1.empty() || s2.empty()) return 0.0;
  const size_t longer = std::max(s1.size(), s2.size());
  // Same window as the production code: half the longer length minus one, floored at zero, so
  // lengths 1 to 3 give a window of 0 (abc/bca above).
  const size_t d = longer / 2 >= 1 ? longer / 2 - 1 : 0;
  std::vector<bool> m1(s1.size()), m2(s2.size());
  size_t m = 0;
  for (size_t i = 0; i < s1.size(); ++i) {
    for (size_t j = i >= d ? i - d : 0; j < std::min(s2.size(), i + d + 1);
         ++j) {
      if (!m2[j] && s1[i] == s2[j]) {
        m1[i] = m2[j] = true;
        ++m;
        break;
      }
    }
  }
  if (m == 0) return 0.0;
  size_t t = 0, k = 0;
  // Walks the matched bytes of s1 in order against the matched positions of s2 in order; t counts
  // unequal pairs and t/2 below is the transposition count.
  for (size_t i = 0; i < s1.size(); ++i) {
    if (!m1[i]) continue;
    while (!m2[k]) ++k;
    if (s1[i] != s2[k++]) ++t;
  }
  const double md = static_cast<double>(m);
  const double jaro = (md / static_cast<double>(s1.size()) +
                       md / static_cast<double>(s2.size()) +
                       static_cast<double>(m - t / 2) / md) /
                      3.0;
  size_t p = 0;
  while (p < std::min({size_t{4}, s1.size(), s2.size()}) && s1[p] == s2[p]) ++p;
  return jaro + static_cast<double>(p) * 0.1 * (1.0 - jaro);
}

std::string RandomText(std::mt19937& rng, std::string_view alphabet,
                       size_t max_len) {
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(len(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

// The word-at-a-time search must pick exactly the partners of the textbook
// scan, across word boundaries of long texts too.
TEST(JaroWinklerTest, EqualsTheTextbookScan) {
  std::mt19937 rng(1234);
  // Two letters give many matches and transpositions. The fourth alphabet holds NUL and high
  // bytes; the explicit length 4 keeps the leading NUL from ending the view, and the split literal
  // keeps "a" out of the \x80 escape.
  const std::string_view alphabets[] = {"ab", "abc ", "abcdefghij klmnop",
                                        std::string_view("\x00\xff\x80"
                                                         "a",
                                                         4)};
  for (int round = 0; round < 3000; ++round) {
    std::string_view alphabet = alphabets[round % 4];
    // Every third round allows 300 bytes, so texts span up to five 64-bit words and windows cross
    // word boundaries.
    size_t max_len = round % 3 == 0 ? 300 : 70;
    std::string a = RandomText(rng, alphabet, max_len);
    // Every fifth round pairs a with its first half plus "x", a near match that shares a prefix.
    std::string b = round % 5 == 0 ? a.substr(0, a.size() / 2) + "x"
                                   : RandomText(rng, alphabet, max_len);
    // Exact equality, not a tolerance: with the same m, t and prefix, both sides evaluate the same
    // expression.
    ASSERT_EQ(jaroWinkler(a, b), ReferenceJaroWinkler(a, b))
        << "\"" << a << "\" / \"" << b << "\"";
  }
}

// The cheap bound that skips comparisons must never hide a similar pair.
TEST(DeduplicateTest, SameOutcomeAsComparingEveryPair) {
  std::mt19937 rng(99);
  for (int round = 0; round < 40; ++round) {
    std::vector<Finding> list;
    for (int i = 0; i < 60; ++i) {
      // The shared "null " prefix and short tails over a small alphabet often put scores near 0.9,
      // where a loose bound would show.
      std::string title = "null " + RandomText(rng, "abcdefg ", 16);
      list.push_back(
          F(title, i % 3 ? "a.py" : "b.py", "high", std::to_string(i)));
    }
    std::vector<Finding> expected = list;
    std::vector<bool> dropped(list.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (dropped[j] || expected[j].FilePath != expected[i].FilePath)
          continue;
        if (ReferenceJaroWinkler(normalizeForSimilarity(expected[i].Title),
                                 normalizeForSimilarity(expected[j].Title)) >=
            0.9) {
          dropped[i] = true;
          expected[i].InvalidReason =
              "similar to finding " + std::to_string(j) + " (title)";
          break;
        }
      }
    }
    // Keeps the dedup log lines out of the test output.
    base::LogCapture quiet;
    Deduplicate(list, {});
    for (size_t i = 0; i < list.size(); ++i) {
      // Comparing reasons is enough: equal reasons mean the same drop decision and the same
      // partner.
      ASSERT_EQ(list[i].InvalidReason, expected[i].InvalidReason)
          << "round " << round << " finding " << i;
    }
  }
}

TEST(NormaliseTest, Texts) {
  EXPECT_EQ(normalizePath("  Src\\Auth.PY "), "src/auth.py");
  // Runs of tabs, the no-break space and the em space all count as white space and collapse to one
  // blank.
  EXPECT_EQ(normalizeText("  Foo\t\tBAR\u00a0\u2003baz\n"), "foo bar baz");
  // Only $ + < = > ^ ` | ~ survive here; everything else in the list is deleted.
  EXPECT_EQ(stripMarks("!\"#%&'()*,-./:;?@[\\]_{}$+<=>^`|~"), "$+<=>^`|~");
  // The dash and guillemets go, but stripMarks keeps the spaces around the dash, so two remain.
  EXPECT_EQ(stripMarks("\u00c9T\u00c9 \u2014 \u00abx\u00bb"),
            "\u00e9t\u00e9  x");
  // Deleted, not replaced: the words join.
  EXPECT_EQ(normalizeForSimilarity("Null-pointer  check!"),
            "nullpointer check");
  EXPECT_EQ(normalizeForSimilarity("nullpointer check"), "nullpointer check");
  // The lone dash is dropped and the spaces on both sides merge into one.
  EXPECT_EQ(normalizeForSimilarity(" a - b "), "a b");
  EXPECT_EQ(normalizeForSimilarity("STRASSE \u0130"), "strasse i");
  // Invalid bytes survive as U+FFFD, a symbol.
  EXPECT_EQ(normalizeForSimilarity("x\xff"), "x\ufffd");
}

TEST(FingerprintTest, KeyFromNormalisedParts) {
  Finding f =
      F("SQL injection in login!", "src\\Auth.py", "high", "db.Query( q )");
  // sha256("high|security|src/auth.py|sql injection in login|db.query( q )")
  EXPECT_EQ(Fingerprint(f),
            "f2980b468e5960f68d5c49bdd463711fbf6f6f1736b93c217ddaa76d9be6546f");

  // Differs from f only in case, white-space runs, a trailing path space, a tab in the near text
  // and the category's case, all removed by normalisation.
  Finding same = F("  sql   Injection in LOGIN ", "SRC/auth.py ", "HIGH",
                   " db.query(\tq ) ");
  same.Category = "Security";
  EXPECT_EQ(Fingerprint(same), Fingerprint(f));

  Finding other_near = f;
  // Near text keeps inner spaces, so "db.query(q)" is a different key from "db.query( q )".
  other_near.Anchor.NearText = "db.query(q)";
  EXPECT_NE(Fingerprint(other_near), Fingerprint(f));
  Finding padded_severity = f;
  padded_severity.Severity = "high ";  // not trimmed
  EXPECT_NE(Fingerprint(padded_severity), Fingerprint(f));
}

TEST(DeduplicateTest, DropsRepeatsAndKeepsTheEarlierOfEachPair) {
  std::vector<Finding> list = {
      F("SQL injection in login handler"),     // 0 kept
      F("sql injection, in login   handler"),  // 1 exact of 0
      F("SQL injection in login handler", "a.py", "high", "other"),  // 2 ~0
      F("SQL injection in logout handler"),                   // 3 ~0 (0.953)
      F("race condition in cache"),                           // 4 kept
      F("race in cache"),                                     // 5 kept (0.882)
      F("SQL injection in login handler", "b.py"),            // 6 other file
      F("SQL injection in login handler", "a.py", "medium"),  // 7 other sev.
      F("SQL injection in login handler", "a.py", "High", "x"),  // 8 raw sev.
      F("SQL injection in login handler", "a.py", "High"),       // 9 exact of 0
  };
  base::LogCapture capture;
  // Finding 2 differs from 0 only in near text, so the title check catches it with score 1.00.
  // Finding 8's raw "High" fails the raw severity filter against 0, and its near text "x" changes
  // the fingerprint, so it stays. Finding 9 lower-cases to 0's exact key.
  std::vector<Finding> kept = Deduplicate(list, {});

  EXPECT_THAT(
      Titles(kept),
      ElementsAre("SQL injection in login handler", "race condition in cache",
                  "race in cache", "SQL injection in login handler",
                  "SQL injection in login handler",
                  "SQL injection in login handler"));
  // The kept list holds findings 0, 4, 5, 6, 7 and 8 in input order.
  EXPECT_EQ(kept[3].FilePath, "b.py");
  EXPECT_EQ(kept[4].Severity, "medium");
  EXPECT_EQ(kept[5].Severity, "High");

  const struct {
    size_t index;
    const char* status;
    const char* reason;
  } want[] = {
      {0, kStatusValidated, ""},
      {1, kStatusDuplicate, "duplicates finding 0"},
      {2, kStatusDuplicate, "similar to finding 0 (title)"},
      {3, kStatusDuplicate, "similar to finding 0 (title)"},
      {4, kStatusValidated, ""},
      {9, kStatusDuplicate, "duplicates finding 0"},
  };
  for (const auto& w : want) {
    EXPECT_EQ(list[w.index].Status, w.status) << w.index;
    EXPECT_EQ(list[w.index].InvalidReason, w.reason) << w.index;
  }

  // Only dropped findings log, with the newer index first and the score at two decimals.
  EXPECT_THAT(capture.Lines(),
              ElementsAre("  [dedup] Exact match:\n"
                          "        #1: \"sql injection, in login   handler\"\n"
                          "        #0: \"SQL injection in login handler\"",
                          "  [dedup] Similar title (score=1.00):\n"
                          "        #2: \"SQL injection in login handler\"\n"
                          "        #0: \"SQL injection in login handler\"",
                          "  [dedup] Similar title (score=0.95):\n"
                          "        #3: \"SQL injection in logout handler\"\n"
                          "        #0: \"SQL injection in login handler\"",
                          "  [dedup] Exact match:\n"
                          "        #9: \"SQL injection in login handler\"\n"
                          "        #0: \"SQL injection in login handler\""));
}

TEST(DeduplicateTest, ExactRepeatNamesTheFirstHolderEvenWhenDropped) {
  std::vector<Finding> list = {
      F("Unbounded cache growth"),
      F("Unbounded cache growths", "a.py", "high", "r"),   // near repeat of 0
      F("unbounded cache growths!", "a.py", "high", "r"),  // exact of 1
  };
  // A non-validated status does not exempt a finding from the comparisons.
  list[0].Status = kStatusInvalid;  // invalid findings take part too
  std::vector<Finding> kept = Deduplicate(list, {});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Status, kStatusInvalid);
  EXPECT_EQ(list[1].InvalidReason, "similar to finding 0 (title)");
  // Finding 2 normalises to finding 1's key and is charged to 1, the first holder of that
  // fingerprint, even though 1 itself was dropped.
  EXPECT_EQ(list[2].InvalidReason, "duplicates finding 1");
}

TEST(DeduplicateTest, SkipsTitlesFoundInExistingComments) {
  std::vector<scm::Comment> comments = {
      {1, "### High: MISSING AUTH CHECK\n\n**Issue:** ...", "bot"},
      {2, "  looks fine to me  ", "alice"},
  };
  std::vector<Finding> list = {
      F(" Missing auth check "),  // skipped
      F("Missing auth checks"),   // similar to 0, but 0 was dropped
      F("Fine"),                  // a person's comment counts as well
      F("Unrelated problem", "a.py", "low"),
  };
  std::vector<Finding> kept = Deduplicate(list, comments);
  EXPECT_THAT(Titles(kept),
              ElementsAre("Missing auth checks", "Unrelated problem"));
  EXPECT_EQ(list[0].Status, kStatusSkipped);
  EXPECT_EQ(list[0].InvalidReason, "matches existing comment");
  EXPECT_EQ(list[2].Status, kStatusSkipped);

  // A title is recognised in the inert form the comment was posted in.
  std::vector<Finding> hostile = {F("Leak of <T> to @all")};
  // The body carries the FormatTitle form, which can differ from the raw title; Deduplicate
  // searches for both.
  EXPECT_TRUE(
      Deduplicate(hostile,
                  {{3, "### High: " + FormatTitle(hostile[0].Title), "bot"}})
          .empty());

  std::vector<Finding> empty_title = {F("")};
  // An empty title is found in every body, so any comment skips it.
  EXPECT_TRUE(Deduplicate(empty_title, comments).empty());
  // Reassigned because the first call rewrote the finding's status; with no comments the empty
  // title is kept.
  EXPECT_EQ(Deduplicate(empty_title = {F("")}, {}).size(), 1u);
}

TEST(DeduplicateTest, EmptyAndInvalidUtf8Inputs) {
  std::vector<Finding> none;
  EXPECT_TRUE(Deduplicate(none, {}).empty());
  std::vector<Finding> odd = {F("\xff\xfe\xc3"), F("\xff\xfe\xc3!"),
                              F("\xe2\x82")};
  // Every invalid byte reads as U+FFFD, so the three titles compare alike.
  std::vector<Finding> kept = Deduplicate(odd, {{1, "\xc3\x28", "x"}});
  EXPECT_EQ(kept.size(), 1u);
  // The trailing "!" is stripped, so finding 1 shares finding 0's fingerprint.
  EXPECT_EQ(odd[1].InvalidReason, "duplicates finding 0");
}

}  // namespace
}  // namespace findings
