/*
 * Builds and serves per-file review instructions: New trims the general text, compiles each path
 * glob and keeps the non-blank texts, and For joins the general text with the matching texts
 * before capping the result.
 */
#include "scope/instructions.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"

namespace scope {

base::Result<Instructions> Instructions::New(
    std::string general, const std::vector<PathText>& paths) {
  Instructions out;
  out.general_ = std::string(base::TrimSpace(general));
  for (size_t i = 0; i < paths.size(); ++i) {
    auto glob = Glob::Compile(paths[i].Glob);
    if (!glob) {
      // Entries are numbered from 1 in the message, so the second entry reports "[2]".
      return base::Fail(
          base::Error::Wrap(fmt::format("review.path_instructions[{}].glob: {}",
                                        i + 1, base::Quote(paths[i].Glob)),
                            glob.error()));
    }
    std::string text(base::TrimSpace(paths[i].Text));
    // The glob is compiled first, so a bad glob fails even when its text is blank.
    if (!text.empty())
      out.paths_.emplace_back(std::move(*glob), std::move(text));
  }
  return out;
}

std::string Instructions::For(std::string_view path, bool* cut) const {
  std::string text = general_;
  for (const auto& [glob, words] : paths_) {
    if (!glob.Matches(path)) continue;
    if (!text.empty()) text += "\n\n";
    text += words;
  }
  // Cut is judged on the joined text, so text of exactly kMaxInstructionBytes bytes is not cut.
  if (cut != nullptr) *cut = text.size() > kMaxInstructionBytes;
  if (text.empty()) return text;
  size_t end = text.size();
  if (end > kMaxInstructionBytes) {
    end = kMaxInstructionBytes;
    // Back to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
  }
  std::string out(kInstructionsHeading);
  out.append(text.data(), end);
  out += '\n';
  return out;
}

}  // namespace scope
