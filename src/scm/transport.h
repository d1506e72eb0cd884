// The HTTP request policy that both provider clients use: construction from
// settings, request pacing, authenticated requests with retries on 429, typed
// API errors and JSON calls. Redirects are followed here; each single exchange
// goes through the libcurl adapter (scm/curl_exchange.h). A Transport is used
// by one thread at a time; Close may be called from any thread.
#ifndef ORVIK_SCM_TRANSPORT_H_
#define ORVIK_SCM_TRANSPORT_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "scm/rate_limiter.h"

namespace scm {

// What differs between the GitLab and the Forgejo transport.
struct TransportFlavor {
  std::string_view label;          // "GitLab" / "Forgejo" (APIError text)
  std::string_view lower_name;     // "gitlab" / "forgejo" (constructor errors)
  std::string_view api_prefix;     // "/api/v4" / "/api/v1"
  bool add_slash_before_relative;  // Forgejo joins "/api/v1/" + "x"
  std::string_view auth_header;    // "PRIVATE-TOKEN" / "Authorization"
  std::string_view auth_value_prefix;  // "" / "token "
  std::string_view auth_failed_msg;    // "Authentication failed. Check ..."
  std::string_view not_found_msg;      // 404 message
  // GitLab decodes every answer even when the caller wants nothing from it
  // (so an empty or broken body fails); Forgejo leaves it unread.
  bool decode_without_target;
};

extern const TransportFlavor kGitLabFlavor;
extern const TransportFlavor kForgejoFlavor;

// Settings of the HTTP client behind a transport.
struct HTTPClient {
  // Bounds a whole exchange: connect, request, redirects, headers and body.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  int max_redirects = 10;
  // A longer response body fails its request (ErrBodyTooLarge); the transfer
  // stops there, so memory never holds more than this much of one answer.
  size_t max_body_bytes = size_t{64} << 20;
};

// The detail of a request whose answer was longer than max_body_bytes.
extern const base::Error ErrBodyTooLarge;

// An HTTP status of 400 or more. Travels as the detail of a base::Error whose
// message is Error().
struct APIError {
  std::string_view label;  // "GitLab" / "Forgejo"
  int StatusCode = 0;
  std::string Method;
  std::string URL;
  std::string Message;

  // "<label> <Method> <URL> returned <StatusCode>: <Message>"
  std::string Error() const;
};

struct HTTPResponse {
  int StatusCode = 0;
  // Header names lower-cased; the last value of a repeated header wins.
  std::map<std::string, std::string> Headers;
  std::string Body;

  // Value of a header (name in any case), empty when absent.
  std::string Header(std::string_view name) const;
};

// The settings of one provider client; gitlab::Config and forgejo::Config
// are this struct.
struct TransportConfig {
  std::string BaseURL;        // trimmed, trailing slashes removed
  std::string Token;          // trimmed
  int RequestsPerMinute = 0;  // 0 or less: 60
  std::shared_ptr<const ::scm::HTTPClient> HTTPClient;  // absent: defaults
};

class Transport {
 public:
  // Fails with "<lower_name> base URL is required" or
  // "<lower_name> token is required". Sends nothing.
  static base::Result<std::unique_ptr<Transport>> New(
      const TransportFlavor& flavor, TransportConfig cfg);

  ~Transport();

  const std::string& BaseURL() const { return base_url_; }
  const std::string& Token() const { return token_; }

  // Stops the pacer for good; later requests fail with "rate limiter
  // stopped". Idempotent.
  void Close();

  // Base URL + API prefix + path.
  std::string apiURL(std::string_view path) const;

  // Up to 4 attempts, retrying only 429. A 429 whose retry delay is over
  // 120 s or beyond the context's deadline is final at once. A status of 400
  // or more becomes an error with an APIError detail; a failed exchange
  // "request failed: %w" (an answer over max_body_bytes: ErrBodyTooLarge); the
  // context ending while paced or between attempts the context's own error.
  base::Result<HTTPResponse> doRequest(const base::Context& ctx,
                                       std::string_view method,
                                       const std::string& urlStr,
                                       const std::optional<std::string>& body);

  // Sends `reqBody` (when given) as compact JSON, keys in the value's order,
  // and hands the decoded answer to `decode` (when given); a decode failure
  // (empty body: "EOF", invalid JSON, or an error returned by `decode`)
  // becomes "failed to decode response: %w". Only the first JSON value of
  // the body is read.
  using Decoder = std::function<base::Status(const nlohmann::json&)>;
  base::Status doJSON(const base::Context& ctx, std::string_view method,
                      const std::string& urlStr,
                      const nlohmann::ordered_json* reqBody,
                      const Decoder& decode);

 private:
  // `text` with every occurrence of the token (4 bytes or longer), and a
  // tail of 4 bytes or more that starts it, replaced by "[REDACTED]".
  std::string Redact(std::string text) const;

  // One request with its redirects, no retries, no status checks.
  base::Result<HTTPResponse> exchange(const base::Context& ctx,
                                      std::string_view method,
                                      const std::string& urlStr,
                                      const std::optional<std::string>& body);

  Transport(const TransportFlavor& flavor, std::string base_url,
            std::string token, std::shared_ptr<const HTTPClient> http,
            std::unique_ptr<RateLimiter> limiter);

  const TransportFlavor& flavor_;
  std::string base_url_;
  std::string token_;
  std::shared_ptr<const HTTPClient> http_;
  std::unique_ptr<RateLimiter> limiter_;
};

// The decoding half of doJSON: hands the first JSON value of `text` to
// `decode` (when given); failures read "failed to decode response: %w".
base::Status DecodeJSON(const std::string& text,
                        const Transport::Decoder& decode);

// Delay before the retry after `attempt` (from 1): Retry-After seconds when
// usable, otherwise 200 ms * 2^(attempt-1).
std::chrono::milliseconds retryDelayForAttempt(int attempt,
                                               std::string_view retryAfter);

}  // namespace scm

#endif  // ORVIK_SCM_TRANSPORT_H_
