// Reading paged listings of the providers' REST APIs: the cap on pages per
// listing and the next page's address from the answer's headers. Pure
// functions; thread-safe.
#ifndef ORVIK_SCM_PAGING_H_
#define ORVIK_SCM_PAGING_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace scm {

// A listing that has not ended after this many pages is given up: a server
// that always announces one more page must not keep a run busy until its
// deadline.
inline constexpr int kMaxPages = 200;

// "listing did not end after 200 pages: GET <url>"
base::Error TooManyPages(std::string_view url);

// The target of the entry of a Link header value whose rel names "next"
// (names and values in any case, quoted or not), or nothing.
std::optional<std::string> NextLinkTarget(std::string_view link);

// `url` with its query (and fragment) replaced by `query`, given without "?".
std::string WithQuery(std::string_view url, std::string_view query);

// The query of `url` without "?" and fragment; empty when it has none.
std::string_view QueryOf(std::string_view url);

// `url` with its `page` parameter set to `page` (added when absent).
std::string WithPage(std::string_view url, long long page);

}  // namespace scm

#endif  // ORVIK_SCM_PAGING_H_
