// The team's own words for the reviewer: one text for every file and texts
// for the files a glob matches, appended to a file's prompt under a fixed
// heading. The whole addition is capped, so that a settings file cannot
// crowd the change out of the prompt.
//
// Instructions are immutable after New; For may run on several threads.
#ifndef ORVIK_SCOPE_INSTRUCTIONS_H_
#define ORVIK_SCOPE_INSTRUCTIONS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "scope/glob.h"

namespace scope {

// The most bytes of instruction text one prompt receives, heading excluded.
inline constexpr size_t kMaxInstructionBytes = 4096;

// What precedes the instructions in a prompt.
inline constexpr std::string_view kInstructionsHeading =
    "\n\nAdditional instructions from the project's maintainers:\n\n";

struct PathText {
  std::string Glob;
  std::string Text;
};

class Instructions {
 public:
  Instructions() = default;
  // Fails on a glob that cannot be used: `review.path_instructions[2].glob:
  // "": empty pattern`.
  static base::Result<Instructions> New(std::string general,
                                        const std::vector<PathText>& paths);

  // What to append to the prompt of the file at `path`: the heading, the
  // general text, then each matching text in the order given, separated by
  // blank lines and cut at kMaxInstructionBytes (on a character boundary).
  // Empty when no text applies, so that the prompt stays as it was. `cut`,
  // when given, tells whether anything was cut.
  std::string For(std::string_view path, bool* cut = nullptr) const;

  bool empty() const { return general_.empty() && paths_.empty(); }

 private:
  std::string general_;
  std::vector<std::pair<Glob, std::string>> paths_;
};

}  // namespace scope

#endif  // ORVIK_SCOPE_INSTRUCTIONS_H_
