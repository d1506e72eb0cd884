// What a provider offers so that one review can live on a change across
// runs: whose token this is, which files changed between two commits, and
// editing or tidying the comments an earlier run posted. Both provider
// clients implement it beside scm::Client; like the client, an
// implementation is used by one thread at a time.
#ifndef ORVIK_SCM_HISTORY_H_
#define ORVIK_SCM_HISTORY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "scm/types.h"

namespace scm {

// The user a token acts as.
struct User {
  int64_t ID = 0;
  std::string Username;
};

// How two commits of a change relate.
struct Comparison {
  // `from` is `to` or one of its ancestors: nothing was rewritten between
  // them.
  bool Ancestor = false;
  // Only when Ancestor: every path changed from `from` to `to` (both sides
  // of a rename), each once.
  std::vector<std::string> Files;
};

// Whether the token's user `self` wrote `c`: by id when the server sent
// both, else by user name.
inline bool WrittenBy(const Comment& c, const User& self) {
  if (c.AuthorID != 0 && self.ID != 0) return c.AuthorID == self.ID;
  return !c.Author.empty() && c.Author == self.Username;
}

class ReviewHistory {
 public:
  virtual ~ReviewHistory() = default;

  // GET /user.
  virtual base::Result<User> CurrentUser(const base::Context& ctx) = 0;

  // Whether `from` is an ancestor of `to` in the change's repository and,
  // when it is, which files changed between them.
  virtual base::Result<Comparison> Compare(const base::Context& ctx,
                                           const ReviewRef& ref,
                                           std::string_view from,
                                           std::string_view to) = 0;

  // Replaces the text of the change-level comment `commentID`.
  virtual base::Status EditComment(const base::Context& ctx,
                                   const ReviewRef& ref, int64_t commentID,
                                   std::string_view body) = 0;

  // Whether the server lets a client resolve a comment thread.
  virtual bool CanResolveThreads() const = 0;

  // Adds `note` to thread `threadID` and marks the thread resolved.
  virtual base::Status ResolveThread(const base::Context& ctx,
                                     const ReviewRef& ref,
                                     std::string_view threadID,
                                     std::string_view note) = 0;
};

}  // namespace scm

#endif  // ORVIK_SCM_HISTORY_H_
