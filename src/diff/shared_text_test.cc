/*
 * Checks that pieces cut from a SharedString read straight from its buffer and stay valid after
 * the whole and the other pieces die. It also checks that BulkRefs hands out pieces and wholes
 * that outlive both it and the entries erased early, including from an empty string. The last test
 * compares both types with C strings, std::string, string_view and each other.
 */
#include "diff/shared_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diff {
namespace {

TEST(SharedTextTest, PiecesShareTheBufferAndOutliveTheWhole) {
  std::vector<SharedText> pieces;
  {
    SharedString whole(std::string("alpha beta gamma"));
    pieces.push_back(SharedText::Piece(whole, 6, 4));
    // From offset 11 of the 16-byte text, a length of 100 leaves only the 5 bytes "gamma".
    pieces.push_back(SharedText::Piece(whole, 11, 100));  // clamped
    pieces.push_back(SharedText::Piece(whole, 99, 3));    // past the end
    // Equal pointers show the piece reads the whole's bytes rather than a copy.
    EXPECT_EQ(pieces[0].data(), whole.data() + 6);
  }
  EXPECT_EQ(pieces[0], "beta");
  EXPECT_EQ(pieces[1], std::string("gamma"));
  EXPECT_TRUE(pieces[2].empty());
  SharedText copy = pieces[0];
  pieces.clear();
  EXPECT_EQ(copy.view(), "beta");
}

TEST(SharedTextTest, BulkReferencesPastTheBudgetAreCountedSingly) {
  std::vector<SharedText> pieces;
  std::vector<SharedString> wholes;
  {
    SharedString whole(std::string("0123456789"));
    // A budget of 2 against the five pieces and five wholes taken below, so references past the
    // budget are exercised.
    BulkRefs refs(whole, 2);
    for (size_t i = 0; i < 5; ++i) {
      pieces.push_back(refs.Piece(i, 2));
      wholes.push_back(refs.Whole());
    }
    // Some die before the budget is settled; the buffer must stay.
    pieces.erase(pieces.begin());
    wholes.erase(wholes.begin());
  }
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], "12");
  EXPECT_EQ(pieces[3], "45");
  EXPECT_EQ(wholes[3], "0123456789");

  SharedString empty;
  BulkRefs none(empty, 10);
  EXPECT_TRUE(none.Whole().empty());
  EXPECT_TRUE(none.Piece(0, 3).empty());
}

TEST(SharedTextTest, ComparesWithEveryKindOfString) {
  SharedString path("src/a.go");
  SharedText text(std::string("x = 1"));
  EXPECT_EQ(path, "src/a.go");
  EXPECT_EQ(path, std::string("src/a.go"));
  EXPECT_EQ(path, std::string_view("src/a.go"));
  EXPECT_EQ(std::string("src/a.go"), path);
  EXPECT_NE(path, "src/b.go");
  EXPECT_EQ(text, "x = 1");
  EXPECT_EQ(text, SharedText("x = 1"));
  EXPECT_EQ(SharedText(), "");
  EXPECT_EQ(SharedString(), SharedString(std::string()));
}

}  // namespace
}  // namespace diff
