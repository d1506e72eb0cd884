#include "scm/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/http_status.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/quote.h"
#include "base/text.h"

namespace scm {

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

const base::Error ErrBodyTooLarge("response body too large");

namespace {

constexpr int kMaxAttempts = 4;
constexpr size_t kMaxErrorBody = 4096;
constexpr std::chrono::seconds kMaxRetryWait{120};
// Shorter tokens are too likely to be ordinary text to be replaced in it.
constexpr size_t kMinRedactBytes = 4;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string TrimRightSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "GET" -> "Get", the operation name that prefixes exchange failures.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] + 32);
  }
  return op;
}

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

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Parses an absolute http(s) URL; the error text names what is wrong.
base::Result<Origin> ParseOrigin(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return base::Fail("out of memory");
  Origin origin;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      origin.scheme = base::ToLower(part);
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      origin.host = base::ToLower(part);
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) ==
        CURLUE_OK) {
      origin.port = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return base::Fail(
        fmt::format("parse {}: {}", base::Quote(url), curl_url_strerror(rc)));
  }
  return origin;
}

// One HTTP exchange without redirects, run through a multi handle so that the
// context can interrupt it at any point.
struct Exchange {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string redirect_url;
  bool body_cut = false;
  bool body_too_large = false;
  size_t max_body = 0;
  CURL* easy = nullptr;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx, for example) replaces the earlier one.
    ex->headers.clear();
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name = base::ToLower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  ex->headers[name] = std::string(value);
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  long code = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
  size_t n = size * count;
  if (code >= 400 && ex->body.size() + n >= kMaxErrorBody) {
    // Only the head of an error page is ever shown; stop reading there.
    ex->body.append(data, kMaxErrorBody - ex->body.size());
    ex->body_cut = true;
    return 0;
  }
  if (n > ex->max_body - ex->body.size()) {
    // Aborting here, before appending, keeps a hostile or broken server from
    // growing the answer past the limit.
    ex->body_too_large = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

struct ExchangeRequest {
  std::string_view method;
  const std::string* url;
  const std::string* body;  // may be null
  const std::string* auth;  // full header line, may be null
  long timeout_ms;
  size_t max_body;
};

struct ExchangeFailure {
  std::string message;
  std::optional<base::Error> cause;  // the context's error, ErrBodyTooLarge
};

std::expected<Exchange, ExchangeFailure> RunExchange(
    const base::Context& ctx, const ExchangeRequest& req) {
  Exchange ex;
  CURL* easy = curl_easy_init();
  if (easy == nullptr)
    return std::unexpected(ExchangeFailure{"out of memory", {}});
  ex.easy = easy;
  ex.max_body = req.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  if (req.auth != nullptr)
    headers = curl_slist_append(headers, req.auth->c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  if (req.body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
  } else {
    // libcurl adds a form content type to bodiless POSTs of its own.
    headers = curl_slist_append(headers, "Content-Type:");
  }
  headers = curl_slist_append(headers, "Expect:");

  std::string method(req.method);
  curl_easy_setopt(easy, CURLOPT_URL, req.url->c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || req.body != nullptr) {
    if (req.body != nullptr) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      // An explicit empty body: servers and proxies may reject a bodiless
      // POST or PUT that carries no Content-Length.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool ended_by_context = false;
  bool finished = false;
  {
    std::stop_callback wake(ctx.token(), [multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        finished = true;
        break;
      }
      if (ctx.Done()) {
        ended_by_context = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (ctx.Done()) {
        ended_by_context = true;
        break;
      }
    }
  }
  if (finished) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  ex.status = static_cast<int>(code);
  char* location = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    ex.redirect_url = location;
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  ex.easy = nullptr;

  if (ended_by_context) {
    base::Error err = ctx.Err().value_or(base::ErrCanceled);
    return std::unexpected(ExchangeFailure{err.message(), err});
  }
  if (result == CURLE_WRITE_ERROR && ex.body_too_large) {
    return std::unexpected(ExchangeFailure{
        fmt::format("response body longer than {} bytes", req.max_body),
        ErrBodyTooLarge});
  }
  if (result == CURLE_WRITE_ERROR && ex.body_cut) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string msg = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return std::unexpected(ExchangeFailure{std::move(msg), {}});
  }
  return ex;
}

// A server may ask for a pause longer than the run can afford; waiting it
// out would only end in the deadline's error (or hang a run without one), so
// the 429 is reported at once instead.
bool WaitFits(const base::Context& ctx, std::chrono::milliseconds wait) {
  if (wait > kMaxRetryWait) return false;
  std::optional<base::Context::Clock::time_point> deadline = ctx.deadline();
  return !deadline || wait <= *deadline - base::Context::Clock::now();
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

}  // namespace

std::string APIError::Error() const {
  return fmt::format("{} {} {} returned {}: {}", label, Method, URL, StatusCode,
                     Message);
}

std::string HTTPResponse::Header(std::string_view name) const {
  auto it = Headers.find(base::ToLower(name));
  return it == Headers.end() ? std::string() : it->second;
}

base::Result<std::unique_ptr<Transport>> Transport::New(
    const TransportFlavor& flavor, TransportConfig cfg) {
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
  GlobalInit();
  std::shared_ptr<const HTTPClient> http = cfg.HTTPClient;
  if (!http) http = std::make_shared<const HTTPClient>();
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

Transport::~Transport() { Close(); }

void Transport::Close() {
  if (limiter_) limiter_->Stop();
}

std::string Transport::Redact(std::string text) const {
  if (token_.size() < kMinRedactBytes) return text;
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
  auto first_origin = ParseOrigin(urlStr);
  if (!first_origin) {
    return base::Fail(
        base::Error::Wrap("failed to create request", first_origin.error()));
  }
  const std::string auth_line = fmt::format("{}: {}{}", flavor_.auth_header,
                                            flavor_.auth_value_prefix, token_);

  std::string cur_method(method);
  std::string cur_url = urlStr;
  bool send_body = body.has_value();
  bool send_auth = true;
  for (int redirects = 0;; ++redirects) {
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
    long remaining = static_cast<long>((limit - elapsed).count());
    if (remaining <= 0) {
      return base::Fail(
          fail(fmt::format("Client.Timeout exceeded ({} ms)", limit.count()),
               std::nullopt));
    }
    ExchangeRequest req{cur_method,
                        &cur_url,
                        send_body ? &*body : nullptr,
                        send_auth ? &auth_line : nullptr,
                        remaining,
                        http_->max_body_bytes};
    auto ex = RunExchange(ctx, req);
    if (!ex) return base::Fail(fail(ex.error().message, ex.error().cause));

    if (!IsFollowedRedirect(ex->status) || ex->redirect_url.empty()) {
      HTTPResponse resp;
      resp.StatusCode = ex->status;
      resp.Headers = std::move(ex->headers);
      resp.Body = std::move(ex->body);
      return resp;
    }
    if (redirects >= http_->max_redirects) {
      return base::Fail(
          fail(fmt::format("stopped after {} redirects", http_->max_redirects),
               std::nullopt));
    }
    auto next_origin = ParseOrigin(ex->redirect_url);
    if (!next_origin) {
      return base::Fail(fail(next_origin.error().message(), std::nullopt));
    }
    if (ex->status == 301 || ex->status == 302 || ex->status == 303) {
      if (cur_method != "GET" && cur_method != "HEAD") cur_method = "GET";
      send_body = false;
    }
    send_auth = send_auth && *next_origin == *first_origin;
    cur_url = std::move(ex->redirect_url);
  }
}

base::Result<HTTPResponse> Transport::doRequest(
    const base::Context& ctx, std::string_view method,
    const std::string& urlStr, const std::optional<std::string>& body) {
  std::string last429Msg;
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

    if (resp->StatusCode == 429) {
      std::string retryAfter = resp->Header("Retry-After");
      if (!retryAfter.empty()) {
        last429Msg =
            fmt::format("Rate limited. Retry after {} seconds.", retryAfter);
      } else {
        last429Msg = "Rate limited. Slow down requests.";
      }
      auto wait = retryDelayForAttempt(attempt, retryAfter);
      if (attempt < kMaxAttempts && WaitFits(ctx, wait)) {
        if (!ctx.SleepFor(wait)) {
          return base::Fail(ctx.Err().value_or(base::ErrCanceled));
        }
        continue;
      }
    }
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
  return base::Fail("unreachable");  // the loop always returns
}

base::Status Transport::doJSON(const base::Context& ctx,
                               std::string_view method,
                               const std::string& urlStr,
                               const nlohmann::ordered_json* reqBody,
                               const Decoder& decode) {
  std::optional<std::string> body;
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
  if (!decode) return base::Ok();
  base::Status st;
  try {
    st = decode(*value);
  } catch (const nlohmann::json::exception& e) {
    return decode_error(base::Error(base::JSONErrorText(e)));
  }
  if (!st) return decode_error(st.error());
  return base::Ok();
}

std::chrono::milliseconds retryDelayForAttempt(int attempt,
                                               std::string_view retryAfter) {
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
  if (attempt < 1) attempt = 1;
  if (attempt > 40) attempt = 40;
  return std::chrono::milliseconds(200LL << (attempt - 1));
}

}  // namespace scm
