/*
 * Checks that For joins the general text and each matching path text under one heading, adds
 * nothing when no text applies, and caps the text on a character boundary, and that New names a
 * bad glob by its 1-based entry.
 */
#include "scope/instructions.h"

#include <gtest/gtest.h>

namespace scope {
namespace {

TEST(InstructionsTest, GeneralThenMatchingTextsUnderOneHeading) {
  // The general text arrives with padding and a newline, which are trimmed; "docs/" has only
  // spaces, so it contributes nothing.
  auto in = Instructions::New("  Prefer clarity.\n",
                              {{"src/db/**", "Every query is parameterised."},
                               {"*.sql", "Migrations must be reversible."},
                               {"docs/", "   "}});
  ASSERT_TRUE(in);
  const std::string head(kInstructionsHeading);
  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"README.md", head + "Prefer clarity.\n"},
      {"src/db/users.go",
       head + "Prefer clarity.\n\nEvery query is parameterised.\n"},
      {"src/db/m/001.sql", head + "Prefer clarity.\n\nEvery query is "
                                  "parameterised.\n\nMigrations must be "
                                  "reversible.\n"},
      // A blank text adds nothing.
      {"docs/a.md", head + "Prefer clarity.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(in->For(c.path), c.want) << c.path;

  // Without any text, nothing is added: not even the heading.
  auto none = Instructions::New("", {{"*.go", "Only Go."}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->For("a.py"), "");
  EXPECT_EQ(Instructions().For("a.go"), "");
  EXPECT_EQ(none->For("a.go"), head + "Only Go.\n");
}

TEST(InstructionsTest, TheWholeAdditionIsCappedOnACharacterBoundary) {
  // 4095 bytes of text, then a two-byte character that does not fit.
  const std::string general(kMaxInstructionBytes - 1, 'x');
  // Cutting at 4096 lands on the second byte of the two-byte character, so the cap backs up to
  // 4095 and drops the character whole.
  auto in = Instructions::New(general + "\xc3\xa9 and more", {});
  ASSERT_TRUE(in);
  bool cut = false;
  EXPECT_EQ(in->For("a.go", &cut),
            std::string(kInstructionsHeading) + general + "\n");
  EXPECT_TRUE(cut);

  auto exact = Instructions::New(std::string(kMaxInstructionBytes, 'y'), {});
  ASSERT_TRUE(exact);
  // Text of exactly the cap is kept whole: heading, 4096 bytes and the closing newline, with cut
  // left false.
  EXPECT_EQ(exact->For("a.go", &cut).size(),
            kInstructionsHeading.size() + kMaxInstructionBytes + 1);
  EXPECT_FALSE(cut);
}

TEST(InstructionsTest, ABadGlobNamesItsTable) {
  auto in = Instructions::New("", {{"a/**", "x"}, {"", "y"}});
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message(),
            "review.path_instructions[2].glob: \"\": empty pattern");
}

}  // namespace
}  // namespace scope
