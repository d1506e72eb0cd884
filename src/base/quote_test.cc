#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, EscapesLikePrintfQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"a\nb\tc\rd\a\b\f\v", R"("a\nb\tc\rd\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},
      {"\xff"
       "ab",
       R"("\xffab")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, TerminalSafeEscapesWhatATerminalWouldAct) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Ordinary text, tabs, line feeds, backslashes and Unicode stay.
      {"plain \\ path\tcol\nnext", "plain \\ path\tcol\nnext"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xef\xbf\xbd",
       "caf\xc3\xa9 \xe2\x86\x92 \xef\xbf\xbd"},
      // ESC sequences, CR overwriting a line, the rest of C0 and DEL.
      {"\x1b]0;owned\x07\x1b[2J", R"(\x1b]0;owned\x07\x1b[2J)"},
      {"ok\rFAKE", R"(ok\x0dFAKE)"},
      {std::string("a\0b\x08\x0b\x0c\x7f", 7), R"(a\x00b\x08\x0b\x0c\x7f)"},
      // C1 as UTF-8 (CSI U+009B, NEL U+0085) and as raw bytes outside UTF-8.
      {"x\xc2\x9b"
       "31m\xc2\x85",
       R"(x\u009b31m\u0085)"},
      {"x\x9b"
       "31m\x80",
       R"(x\x9b31m\x80)"},
      // Other invalid bytes and a cut sequence; U+00A0 is printable.
      {"\xff\xe2\x86", R"(\xff\xe2\x86)"},
      {"nb\xc2\xa0sp", "nb\xc2\xa0sp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalSafe(c.in), c.want) << Quote(c.in);
  }
}

TEST(QuoteTest, ListForm) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"--mode", "rpc", "x"}), "[--mode rpc x]");
}

}  // namespace
}  // namespace base
