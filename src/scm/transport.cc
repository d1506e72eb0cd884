/*
 * Implements the HTTP path shared by the provider clients. New checks the settings and builds a
 * Transport that owns a pacer. doJSON serialises the request body, calls doRequest and passes the
 * answer to DecodeJSON. doRequest waits on the pacer before each of up to four attempts and calls
 * exchange. It retries a 429 after retryDelayForAttempt when that pause fits, and turns any status
 * of 400 or more into an error carrying an APIError. exchange follows redirects itself, one
 * libcurl exchange per hop, with one timeout budget for all hops, and stops sending the auth
 * header once the origin changes. Every text that could echo the token passes through Redact.
 */
#include "scm/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/http_status.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/quote.h"
#include "base/text.h"
#include "scm/curl_exchange.h"

namespace scm {

// GitLab sends the bare token in its own header and appends the path to the prefix as given, so
// "/x" gives ".../api/v4/x".
const TransportFlavor kGitLabFlavor{
    .label = "GitLab",
    .lower_name = "gitlab",
    .api_prefix = "/api/v4",
    .add_slash_before_relative = false,
    .auth_header = "PRIVATE-TOKEN",
    .auth_value_prefix = "",
    .auth_failed_msg = "Authentication failed. Check GITLAB_TOKEN.",
    .not_found_msg = "Project or merge request not found.",
    .decode_without_target = true,
};

// Forgejo sends "Authorization: token <token>" and puts a slash between prefix and path when the
// path has none, so "repos/a" and "/repos/a" give the same URL.
const TransportFlavor kForgejoFlavor{
    .label = "Forgejo",
    .lower_name = "forgejo",
    .api_prefix = "/api/v1",
    .add_slash_before_relative = true,
    .auth_header = "Authorization",
    .auth_value_prefix = "token ",
    .auth_failed_msg = "Authentication failed. Check FORGEJO_TOKEN.",
    .not_found_msg = "Repository or pull request not found.",
    .decode_without_target = false,
};

// Used as the cause of the wrapped error when an exchange reports an oversized body, so callers
// can detect it with Is(ErrBodyTooLarge) under the "request failed" text.
const base::Error ErrBodyTooLarge("response body too large");

namespace {

// One first try plus at most three retries, all for 429.
constexpr int kMaxAttempts = 4;
// Upper bound on any single 429 pause, checked by WaitFits whether or not the context has a
// deadline.
constexpr std::chrono::seconds kMaxRetryWait{120};
// Shorter tokens are too likely to be ordinary text to be replaced in it.
constexpr size_t kMinRedactBytes = 4;

std::string TrimRightSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "GET" -> "Get", the operation name that prefixes exchange failures.
std::string OpName(std::string_view method) {
  // Keeps the first byte and lower-cases the ASCII capitals after it: "PUT" becomes "Put". An
  // empty method stays empty.
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] + 32);
  }
  return op;
}

// Letters, digits and the listed punctuation are the only bytes accepted in a method name, so "BAD
// METHOD" fails on its space.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidMethod(std::string_view method) {
  return !method.empty() &&
         std::all_of(method.begin(), method.end(), IsTokenChar);
}

// A server may ask for a pause longer than the run can afford; waiting it
// out would only end in the deadline's error (or hang a run without one), so
// the 429 is reported at once instead.
bool WaitFits(const base::Context& ctx, std::chrono::milliseconds wait) {
  // The cap applies first, so a Retry-After of 121 is final even without a deadline. Otherwise,
  // with 1 s left before the deadline, a 5 s pause does not fit, and a pause exactly equal to the
  // time left still does.
  if (wait > kMaxRetryWait) return false;
  std::optional<base::Context::Clock::time_point> deadline = ctx.deadline();
  return !deadline || wait <= *deadline - base::Context::Clock::now();
}

// Only these statuses are followed. A 300 or 304, or a listed status without a target, goes back
// to the caller as an ordinary response.
bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

}  // namespace

std::string APIError::Error() const {
  // Gives, for example, "Forgejo GET <url> returned 404: Repository or pull request not found."
  return fmt::format("{} {} {} returned {}: {}", label, Method, URL, StatusCode,
                     Message);
}

std::string HTTPResponse::Header(std::string_view name) const {
  // Headers are stored with lower-case names, so the lookup lower-cases the name it is asked for.
  // A missing header and an empty value both give "".
  auto it = Headers.find(base::ToLower(name));
  return it == Headers.end() ? std::string() : it->second;
}

base::Result<std::unique_ptr<Transport>> Transport::New(
    const TransportFlavor& flavor, TransportConfig cfg) {
  // The URL is checked before the token, so a config missing both reports the base URL.
  std::string base_url =
      TrimRightSlashes(std::string(base::TrimSpace(cfg.BaseURL)));
  if (base_url.empty()) {
    return base::Fail(
        fmt::format("{} base URL is required", flavor.lower_name));
  }
  std::string token(base::TrimSpace(cfg.Token));
  if (token.empty()) {
    return base::Fail(fmt::format("{} token is required", flavor.lower_name));
  }
  // libcurl is set up before the first exchange can run. A null HTTPClient falls back to the
  // defaults.
  InitCurlOnce();
  std::shared_ptr<const HTTPClient> http = cfg.HTTPClient;
  if (!http) http = std::make_shared<const HTTPClient>();
  // The pacer starts here, so the first request waits one interval counted from construction, not
  // from the first call.
  auto limiter = std::make_unique<RateLimiter>(cfg.RequestsPerMinute);
  return std::unique_ptr<Transport>(
      new Transport(flavor, std::move(base_url), std::move(token),
                    std::move(http), std::move(limiter)));
}

Transport::Transport(const TransportFlavor& flavor, std::string base_url,
                     std::string token, std::shared_ptr<const HTTPClient> http,
                     std::unique_ptr<RateLimiter> limiter)
    : flavor_(flavor),
      base_url_(std::move(base_url)),
      token_(std::move(token)),
      http_(std::move(http)),
      limiter_(std::move(limiter)) {}

// Stopping the pacer wakes any thread still blocked in Wait with "rate limiter stopped".
Transport::~Transport() { Close(); }

void Transport::Close() {
  if (limiter_) limiter_->Stop();
}

std::string Transport::Redact(std::string text) const {
  // Tokens of 1 to 3 bytes are left in place. Replacing them could rewrite ordinary text.
  if (token_.size() < kMinRedactBytes) return text;
  // Each match becomes "[REDACTED]". The search resumes at the start of the replacement text.
  for (size_t pos = text.find(token_); pos != std::string::npos;
       pos = text.find(token_, pos)) {
    text.replace(pos, token_.size(), "[REDACTED]");
  }
  // An error page is cut after a few kilobytes, possibly inside the token.
  for (size_t n = std::min(text.size(), token_.size() - 1);
       n >= kMinRedactBytes; --n) {
    if (text.ends_with(std::string_view(token_).substr(0, n))) {
      text.replace(text.size() - n, n, "[REDACTED]");
      break;
    }
  }
  return text;
}

std::string Transport::apiURL(std::string_view path) const {
  std::string url = base_url_;
  url += flavor_.api_prefix;
  if (flavor_.add_slash_before_relative && !path.starts_with('/')) url += '/';
  url += path;
  return url;
}

base::Result<HTTPResponse> Transport::exchange(
    const base::Context& ctx, std::string_view method,
    const std::string& urlStr, const std::optional<std::string>& body) {
  // Redirects are followed here rather than by libcurl so that the token
  // never leaves for another origin and a redirected PUT keeps its body.
  auto start = std::chrono::steady_clock::now();
  auto limit = http_->timeout;
  // The origin of the first URL decides which hops may carry the token. A URL that does not parse
  // fails before anything is sent.
  auto first_origin = ParseOrigin(urlStr);
  if (!first_origin) {
    return base::Fail(
        base::Error::Wrap("failed to create request", first_origin.error()));
  }
  // Built once and reused for every hop that still carries auth.
  const std::string auth_line = fmt::format("{}: {}{}", flavor_.auth_header,
                                            flavor_.auth_value_prefix, token_);

  std::string cur_method(method);
  std::string cur_url = urlStr;
  bool send_body = body.has_value();
  bool send_auth = true;
  // Each pass sends one hop. The redirect count, method, URL, body flag and auth flag carry over
  // to the next pass.
  for (int redirects = 0;; ++redirects) {
    // Defined inside the loop so the error names the method and URL of the hop that failed, after
    // any redirect rewrote them.
    auto fail = [&](std::string msg,
                    std::optional<base::Error> cause) -> base::Error {
      // A redirect target and libcurl's text come from the server.
      std::string text = Redact(fmt::format("{} {}: {}", OpName(cur_method),
                                            base::Quote(cur_url), msg));
      base::Error inner = cause ? base::Error(std::move(text), *cause)
                                : base::Error(std::move(text));
      return base::Error::Wrap("request failed", inner);
    };
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // One budget covers all hops: with a 30 s limit and 12 s spent, the next hop gets 18000 ms. A
    // spent budget fails without sending.
    long remaining = static_cast<long>((limit - elapsed).count());
    if (remaining <= 0) {
      return base::Fail(
          fail(fmt::format("Client.Timeout exceeded ({} ms)", limit.count()),
               std::nullopt));
    }
    // The body and auth line go by pointer, and null means leave them out. The libcurl adapter
    // gets the remaining milliseconds and the body size cap.
    ExchangeRequest req{cur_method,
                        &cur_url,
                        send_body ? &*body : nullptr,
                        send_auth ? &auth_line : nullptr,
                        remaining,
                        http_->max_body_bytes};
    auto ex = RunExchange(ctx, req);
    if (!ex) {
      // An oversized body takes ErrBodyTooLarge as its cause; any other failure keeps the
      // adapter's own cause.
      return base::Fail(fail(ex.error().message, ex.error().body_too_large
                                                     ? ErrBodyTooLarge
                                                     : ex.error().cause));
    }

    // Any status that is not a followed redirect, or a redirect without a target, is returned
    // unchanged, including 4xx and 5xx. Status checks belong to doRequest.
    if (!IsFollowedRedirect(ex->status) || ex->redirect_url.empty()) {
      HTTPResponse resp;
      resp.StatusCode = ex->status;
      resp.Headers = std::move(ex->headers);
      resp.Body = std::move(ex->body);
      return resp;
    }
    // With max_redirects 10, the hop sent at redirects = 10 is the 11th request; its redirect ends
    // the loop with this error.
    if (redirects >= http_->max_redirects) {
      return base::Fail(
          fail(fmt::format("stopped after {} redirects", http_->max_redirects),
               std::nullopt));
    }
    auto next_origin = ParseOrigin(ex->redirect_url);
    if (!next_origin) {
      return base::Fail(fail(next_origin.error().message(), std::nullopt));
    }
    // 301, 302 and 303 turn any method other than GET or HEAD into GET and always drop the body.
    // 307 and 308 keep both.
    if (ex->status == 301 || ex->status == 302 || ex->status == 303) {
      if (cur_method != "GET" && cur_method != "HEAD") cur_method = "GET";
      send_body = false;
    }
    // Once a hop leaves the first origin, auth stays off for every later hop, even one that comes
    // back.
    send_auth = send_auth && *next_origin == *first_origin;
    cur_url = std::move(ex->redirect_url);
  }
}

base::Result<HTTPResponse> Transport::doRequest(
    const base::Context& ctx, std::string_view method,
    const std::string& urlStr, const std::optional<std::string>& body) {
  std::string last429Msg;
  // Each attempt, retries included, first waits for a pacer tick. A stopped pacer or an ending
  // context ends the request with that error.
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (limiter_) {
      if (base::Status st = limiter_->Wait(ctx); !st)
        return base::Fail(st.error());
    }
    if (!ValidMethod(method)) {
      return base::Fail(base::Error::Wrap(
          "failed to create request",
          base::Error(fmt::format("net/http: invalid method {}",
                                  base::Quote(method)))));
    }
    auto resp = exchange(ctx, method, urlStr, body);
    if (!resp) return base::Fail(resp.error());

    // A 429 is retried only when attempts remain and the pause fits. Otherwise it falls through to
    // the error path below, with the message kept from this last 429.
    if (resp->StatusCode == 429) {
      std::string retryAfter = resp->Header("Retry-After");
      if (!retryAfter.empty()) {
        // The header value is quoted raw, so a date form reads "Retry after <date> seconds."
        last429Msg =
            fmt::format("Rate limited. Retry after {} seconds.", retryAfter);
      } else {
        last429Msg = "Rate limited. Slow down requests.";
      }
      auto wait = retryDelayForAttempt(attempt, retryAfter);
      if (attempt < kMaxAttempts && WaitFits(ctx, wait)) {
        if (!ctx.SleepFor(wait)) {
          // A context that ends during the pause returns its own error, not the 429.
          return base::Fail(ctx.Err().value_or(base::ErrCanceled));
        }
        continue;
      }
    }
    // The body is cut to kMaxErrorBody bytes. When it is empty, the standard status text is used.
    // For 401, 403, 404 and 429 a fixed message replaces both.
    if (resp->StatusCode >= 400) {
      std::string message = resp->Body.substr(0, kMaxErrorBody);
      if (message.empty())
        message = std::string(base::StatusText(resp->StatusCode));
      switch (resp->StatusCode) {
        case 401:
        case 403:
          message = std::string(flavor_.auth_failed_msg);
          break;
        case 404:
          message = std::string(flavor_.not_found_msg);
          break;
        case 429:
          message = last429Msg;
          break;
        default:
          break;
      }
      // A server that echoes request headers must not leak the token.
      APIError api{flavor_.label, resp->StatusCode, std::string(method), urlStr,
                   Redact(std::move(message))};
      std::string text = api.Error();
      return base::Fail(
          base::Error::WithDetail(std::move(text), std::move(api)));
    }
    return resp;
  }
  // Each pass either continues after a sleep or returns, and the fourth attempt cannot continue.
  return base::Fail("unreachable");  // the loop always returns
}

base::Status Transport::doJSON(const base::Context& ctx,
                               std::string_view method,
                               const std::string& urlStr,
                               const nlohmann::ordered_json* reqBody,
                               const Decoder& decode) {
  std::optional<std::string> body;
  // Without reqBody the request is sent with no body at all. A serialisation exception becomes a
  // plain error, and nothing is sent.
  if (reqBody != nullptr) {
    try {
      body = base::JSONCompact(*reqBody);
    } catch (const std::exception& e) {
      return base::Fail(base::Error::Wrap("failed to marshal request body",
                                          base::Error(e.what())));
    }
  }
  auto resp = doRequest(ctx, method, urlStr, body);
  if (!resp) return base::Fail(resp.error());
  // With no decoder, Forgejo returns success without reading the body. GitLab still parses it, so
  // an empty body fails with EOF.
  if (!decode && !flavor_.decode_without_target) return base::Ok();
  return DecodeJSON(resp->Body, decode);
}

base::Status DecodeJSON(const std::string& text,
                        const Transport::Decoder& decode) {
  auto decode_error = [](base::Error inner) {
    return base::Fail(base::Error::Wrap("failed to decode response", inner));
  };
  // A diff of a file in a legacy encoding must not fail the whole answer:
  // invalid bytes become U+FFFD, as other JSON decoders do.
  auto value = base::ParseFirstJSON(text, /*repair_utf8=*/true);
  if (!value) return decode_error(value.error());
  // Without a decoder, the call succeeds once the body parses.
  if (!decode) return base::Ok();
  base::Status st;
  try {
    // JSON exceptions thrown by the decoder, such as a missing key or a wrong type, become decode
    // errors too.
    st = decode(*value);
  } catch (const nlohmann::json::exception& e) {
    return decode_error(base::Error(base::JSONErrorText(e)));
  }
  if (!st) return decode_error(st.error());
  return base::Ok();
}

std::chrono::milliseconds retryDelayForAttempt(int attempt,
                                               std::string_view retryAfter) {
  // Only a whole positive number of seconds is used. "7 " gives 7 s and "+3" gives 3 s, while "0",
  // "-4", "1.5" or a date fall back to backoff.
  if (!retryAfter.empty()) {
    std::string_view trimmed = base::TrimSpace(retryAfter);
    // A leading plus sign is an accepted spelling of a positive count.
    if (trimmed.size() > 1 && trimmed[0] == '+' && trimmed[1] != '-') {
      trimmed.remove_prefix(1);
    }
    int64_t seconds = 0;
    const char* end = trimmed.data() + trimmed.size();
    auto [ptr, ec] = std::from_chars(trimmed.data(), end, seconds);
    if (!trimmed.empty() && ec == std::errc() && ptr == end && seconds > 0) {
      // Far-future values saturate instead of overflowing the duration.
      constexpr int64_t kMaxSeconds =
          std::chrono::milliseconds::max().count() / 1000;
      return std::chrono::seconds(std::min(seconds, kMaxSeconds));
    }
  }
  // The attempt number is clamped to 1..40, so 0 or -3 give 200 ms. The shift then tops out at 200
  // << 39 ms, which fits in 64 bits. Attempts 1, 2 and 3 give 200, 400 and 800 ms.
  if (attempt < 1) attempt = 1;
  if (attempt > 40) attempt = 40;
  return std::chrono::milliseconds(200LL << (attempt - 1));
}

}  // namespace scm
