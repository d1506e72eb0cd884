// Standard reason phrases of HTTP status codes. Pure; thread-safe.
#ifndef ORVIK_BASE_HTTP_STATUS_H_
#define ORVIK_BASE_HTTP_STATUS_H_

#include <string_view>

namespace base {

// "Not Found" for 404 and so on; empty for a status without a phrase.
std::string_view StatusText(int status);

}  // namespace base

#endif  // ORVIK_BASE_HTTP_STATUS_H_
