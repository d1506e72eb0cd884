// Review checklists: the points the agent must consider for one file, chosen
// from its path alone. Every call returns a fresh list; thread-safe.
#ifndef ORVIK_REVIEW_CHECKLIST_H_
#define ORVIK_REVIEW_CHECKLIST_H_

#include <string>
#include <string_view>
#include <vector>

namespace review {

struct ChecklistItem {
  std::string Category;
  std::string Item;
};

// The general items, then at most one list by extension, then the build-file
// and security lists when they apply. Never empty.
std::vector<ChecklistItem> ForFile(std::string_view path);

bool isSecuritySensitive(std::string_view path);
bool isBuildFile(std::string_view base);

}  // namespace review

#endif  // ORVIK_REVIEW_CHECKLIST_H_
