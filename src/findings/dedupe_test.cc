#include "findings/dedupe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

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
  for (const auto& c : cases) {
    EXPECT_NEAR(jaroWinkler(c.a, c.b), c.want, 0.0005) << c.a << " / " << c.b;
    EXPECT_NEAR(jaroWinkler(c.b, c.a), c.want, 0.0005) << c.b << " / " << c.a;
  }
  // Bytes, not characters: one differing byte of a two-byte character.
  EXPECT_LT(jaroWinkler("\u00e9", "\u00e8"), 1.0);
  std::string long_a(1000, 'a'), long_b(1000, 'a');
  long_b[500] = 'b';
  EXPECT_GT(jaroWinkler(long_a, long_b), 0.99);
}

TEST(NormaliseTest, Texts) {
  EXPECT_EQ(normalizePath("  Src\\Auth.PY "), "src/auth.py");
  EXPECT_EQ(normalizeText("  Foo\t\tBAR\u00a0\u2003baz\n"), "foo bar baz");
  EXPECT_EQ(stripMarks("!\"#%&'()*,-./:;?@[\\]_{}$+<=>^`|~"), "$+<=>^`|~");
  EXPECT_EQ(stripMarks("\u00c9T\u00c9 \u2014 \u00abx\u00bb"),
            "\u00e9t\u00e9  x");
  // Deleted, not replaced: the words join.
  EXPECT_EQ(normalizeForSimilarity("Null-pointer  check!"),
            "nullpointer check");
  EXPECT_EQ(normalizeForSimilarity("nullpointer check"), "nullpointer check");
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

  Finding same = F("  sql   Injection in LOGIN ", "SRC/auth.py ", "HIGH",
                   " db.query(\tq ) ");
  same.Category = "Security";
  EXPECT_EQ(Fingerprint(same), Fingerprint(f));

  Finding other_near = f;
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
  std::vector<Finding> kept = Deduplicate(list, {});

  EXPECT_THAT(
      Titles(kept),
      ElementsAre("SQL injection in login handler", "race condition in cache",
                  "race in cache", "SQL injection in login handler",
                  "SQL injection in login handler",
                  "SQL injection in login handler"));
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
  list[0].Status = kStatusInvalid;  // invalid findings take part too
  std::vector<Finding> kept = Deduplicate(list, {});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Status, kStatusInvalid);
  EXPECT_EQ(list[1].InvalidReason, "similar to finding 0 (title)");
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

  std::vector<Finding> empty_title = {F("")};
  EXPECT_TRUE(Deduplicate(empty_title, comments).empty());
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
  EXPECT_EQ(odd[1].InvalidReason, "duplicates finding 0");
}

}  // namespace
}  // namespace findings
