/*
 * Exercises FlagSet through its public calls only. Each test builds a fresh set with MakeSet,
 * whose four registered flags write into a Values struct, then calls Parse and checks the targets,
 * args(), IsSet, diagnostic() or Usage(). The table-driven tests rebuild both the Values and the
 * set for every case, so a value written by one case never carries into the next.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

struct Values {
  std::string pr, scm, config;
  bool post = false;
};

// The returned set holds pointers into `v`, so `v` must outlive it. "config" is the only flag with
// a non-empty default, which the Usage test depends on.
FlagSet MakeSet(Values& v) {
  FlagSet fs("prog");
  fs.String("pr", &v.pr, "", "PR URL");
  fs.String("scm", &v.scm, "", "provider");
  fs.String("config", &v.config, "orvik-review.toml", "TOML config file path");
  fs.Bool("post", &v.post, false, "Post findings");
  return fs;
}

TEST(FlagSetTest, AcceptedSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::string pr, scm, config;
    bool post;
    std::vector<std::string> rest;
  };
  // Each row gives the args, then the expected pr, scm, config, post and leftover args. For
  // example, {"-post", "x", "-pr", "u"} sets post, stops at "x", and leaves "-pr" and "u" in
  // args() instead of setting pr. "-config=" overwrites the default with an empty string.
  // "-post=T" reads as true and "-post=0" as false. A lone "-" is not a flag, so parsing stops
  // there.
  const Case cases[] = {
      {{}, "", "", "orvik-review.toml", false, {}},
      {{"-pr", "u", "--scm=gitlab"},
       "u",
       "gitlab",
       "orvik-review.toml",
       false,
       {}},
      {{"--pr=a=b", "-config="}, "a=b", "", "", false, {}},
      // A text flag takes the next argument even when it looks like a flag.
      {{"-pr", "-post"}, "-post", "", "orvik-review.toml", false, {}},
      {{"-post", "x", "-pr", "u"},
       "",
       "",
       "orvik-review.toml",
       true,
       {"x", "-pr", "u"}},
      {{"--post=false", "-post=T"}, "", "", "orvik-review.toml", true, {}},
      {{"-post=0"}, "", "", "orvik-review.toml", false, {}},
      {{"-pr", "u", "--", "-post"},
       "u",
       "",
       "orvik-review.toml",
       false,
       {"-post"}},
      {{"-", "-post"}, "", "", "orvik-review.toml", false, {"-", "-post"}},
      {{"-pr", "a", "-pr", "b"}, "b", "", "orvik-review.toml", false, {}},
  };
  for (const Case& c : cases) {
    Values v;
    FlagSet fs = MakeSet(v);
    ASSERT_EQ(fs.Parse(c.args), FlagSet::Outcome::kOk)
        << testing::PrintToString(c.args) << ": " << fs.diagnostic();
    EXPECT_EQ(v.pr, c.pr) << testing::PrintToString(c.args);
    EXPECT_EQ(v.scm, c.scm) << testing::PrintToString(c.args);
    EXPECT_EQ(v.config, c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(v.post, c.post) << testing::PrintToString(c.args);
    EXPECT_EQ(fs.args(), c.rest) << testing::PrintToString(c.args);
  }
}

// IsSet reflects only the most recent Parse: the second Parse omits config, so config reads as
// unset even though the first Parse set it.
TEST(FlagSetTest, IsSetOnlyForFlagsGiven) {
  Values v;
  FlagSet fs = MakeSet(v);
  ASSERT_EQ(fs.Parse({"--config=orvik-review.toml", "-post=false"}),
            FlagSet::Outcome::kOk);
  EXPECT_TRUE(fs.IsSet("config"));  // even when given its default
  EXPECT_TRUE(fs.IsSet("post"));
  EXPECT_FALSE(fs.IsSet("pr"));
  EXPECT_FALSE(fs.IsSet("nope"));
  ASSERT_EQ(fs.Parse({"-pr", "u"}), FlagSet::Outcome::kOk);
  EXPECT_FALSE(fs.IsSet("config"));
}

// Messages name the flag with a single dash whatever spelling was given, so "--nope=1" reports
// "-nope". Three leading dashes and an empty name are both syntax errors.
TEST(FlagSetTest, Diagnostics) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-pr"}, "flag needs an argument: -pr"},
      {{"-post=x"}, "invalid boolean value \"x\" for -post: parse error"},
      {{"--post=yes"}, "invalid boolean value \"yes\" for -post: parse error"},
      {{"---pr"}, "bad flag syntax: ---pr"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    Values v;
    FlagSet fs = MakeSet(v);
    EXPECT_EQ(fs.Parse(args), FlagSet::Outcome::kError)
        << testing::PrintToString(args);
    EXPECT_EQ(fs.diagnostic(), want);
  }
}

// Help wins even after other flags and ahead of the undefined "-x", because parsing stops at the
// help flag. "-help=1" also counts as help, and diagnostic() stays empty.
TEST(FlagSetTest, HelpSpellings) {
  for (const char* h : {"-h", "--h", "-help", "--help", "-help=1"}) {
    Values v;
    FlagSet fs = MakeSet(v);
    EXPECT_EQ(fs.Parse({"-pr", "u", h, "-x"}), FlagSet::Outcome::kHelp) << h;
    EXPECT_EQ(fs.diagnostic(), "");
  }
}

// Entries are sorted by name, the bool flag shows no type word, and only config shows a default
// because the others default to empty.
TEST(FlagSetTest, UsageSortsAndShowsOnlyNonEmptyDefaults) {
  Values v;
  FlagSet fs = MakeSet(v);
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -config string\n"
            "    \tTOML config file path (default \"orvik-review.toml\")\n"
            "  -post\n"
            "    \tPost findings\n"
            "  -pr string\n"
            "    \tPR URL\n"
            "  -scm string\n"
            "    \tprovider\n");
}

}  // namespace
}  // namespace cmd
