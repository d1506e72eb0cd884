// The libcurl adapter under Transport: one HTTP exchange (no redirects
// followed, no retries, no status checks) and the origin of a URL. This is
// the only code that calls libcurl. Every function may be called from any
// thread; each exchange uses its own handles.
#ifndef ORVIK_SCM_CURL_EXCHANGE_H_
#define ORVIK_SCM_CURL_EXCHANGE_H_

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace scm {

// The head of an error page (status 400 or more) that is read; the transfer
// stops there, since only that much is ever shown.
inline constexpr size_t kMaxErrorBody = 4096;

// Initialises libcurl once per process; call before the first exchange.
void InitCurlOnce();

// Scheme, host (both lower-cased) and port (the scheme's default when absent).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Parses an absolute http(s) URL; the error text names what is wrong.
base::Result<Origin> ParseOrigin(const std::string& url);

struct ExchangeRequest {
  std::string_view method;
  const std::string* url;
  const std::string* body;  // may be null
  const std::string* auth;  // full header line, may be null
  long timeout_ms;
  size_t max_body;
};

struct Exchange {
  int status = 0;
  // Names lower-cased; the last value of a repeated header wins.
  std::map<std::string, std::string> headers;
  std::string body;          // an error page: its first kMaxErrorBody bytes
  std::string redirect_url;  // the resolved Location of a redirect
};

struct ExchangeFailure {
  std::string message;               // libcurl's text or the context's
  std::optional<base::Error> cause;  // the context's error
  bool body_too_large = false;       // the answer was over max_body
};

// Sends one request and reads its answer. The context interrupts it at any
// point; an answer longer than `max_body` stops the transfer and fails.
std::expected<Exchange, ExchangeFailure> RunExchange(
    const base::Context& ctx, const ExchangeRequest& req);

}  // namespace scm

#endif  // ORVIK_SCM_CURL_EXCHANGE_H_
