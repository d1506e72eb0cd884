/*
 * Runs one HTTP request through libcurl's multi interface so that a context can interrupt it, and
 * splits URLs into their origin. RunExchange sets up an easy handle with a Transfer that both
 * callbacks receive. OnHeader keeps the headers of the latest response, and OnBody appends the
 * body under two limits: the error-page cap and the caller's max_body. When the loop ends, the
 * context, libcurl's result and the flags the callbacks set decide whether the caller gets the
 * Exchange or an ExchangeFailure. InitCurlOnce must run before the first exchange.
 */
#include "scm/curl_exchange.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/quote.h"
#include "base/text.h"

namespace scm {

namespace {

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  Exchange out;
  // Set when an error page reached kMaxErrorBody; the write error this causes is then treated as
  // success.
  bool body_cut = false;
  // Set when the body would pass max_body; it turns the write error into a failure marked
  // body_too_large.
  bool body_too_large = false;
  size_t max_body = 0;
  // Lets OnBody ask for the status code; reset to null after the handle is freed.
  CURL* easy = nullptr;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // libcurl passes each header line with its line ending still on, so it is trimmed before
  // parsing.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx, for example) replaces the earlier one.
    t->out.headers.clear();
    return size * count;
  }
  // The blank line that ends the headers has no colon and is skipped here.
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
  // A repeated header overwrites the map entry, so its last value is kept.
  t->out.headers[name] = std::string(value);
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  // The status line has already been parsed when body data arrives, so the code tells an error
  // page apart here.
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  size_t n = size * count;
  // Example: with 4000 bytes held and a 200-byte chunk of a 404, 4200 >= 4096, so only 96 more
  // bytes are appended, and returning 0 ends the transfer with a write error.
  if (code >= 400 && t->out.body.size() + n >= kMaxErrorBody) {
    // Only the head of an error page is ever shown; stop reading there.
    t->out.body.append(data, kMaxErrorBody - t->out.body.size());
    t->body_cut = true;
    return 0;
  }
  // Returning fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR, which
  // RunExchange reports as too large through body_too_large.
  if (n > t->max_body - t->out.body.size()) {
    // Aborting here, before appending, keeps a hostile or broken server from
    // growing the answer past the limit.
    t->body_too_large = true;
    return 0;
  }
  t->out.body.append(data, n);
  return n;
}

}  // namespace

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, for example "443" for
    // https.
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) ==
        CURLUE_OK) {
      origin.port = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  // The handle is freed before this check, so a failed parse does not leak it.
  if (rc != CURLUE_OK) {
    return base::Fail(
        fmt::format("parse {}: {}", base::Quote(url), curl_url_strerror(rc)));
  }
  return origin;
}

std::expected<Exchange, ExchangeFailure> RunExchange(
    const base::Context& ctx, const ExchangeRequest& req) {
  Transfer ex;
  CURL* easy = curl_easy_init();
  if (easy == nullptr)
    return std::unexpected(ExchangeFailure{"out of memory", {}});
  ex.easy = easy;
  ex.max_body = req.max_body;
  // libcurl writes a detailed message here when a transfer fails; this text is used in place of
  // the generic code text.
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
  // An empty "Expect:" stops libcurl from sending "Expect: 100-continue" for larger bodies, so the
  // body is sent without waiting for the server.
  headers = curl_slist_append(headers, "Expect:");

  std::string method(req.method);
  curl_easy_setopt(easy, CURLOPT_URL, req.url->c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Redirects are not followed; their resolved Location is returned in redirect_url instead.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  // HEAD uses NOBODY, so libcurl does not wait for a body that a HEAD answer never has.
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || req.body != nullptr) {
    if (req.body != nullptr) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.body->size()));
      // libcurl does not copy POSTFIELDS, so req.body must stay alive until the transfer ends,
      // which happens before this function returns.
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
    // The wakeup breaks curl_multi_poll out as soon as the context stops, so cancelling does not
    // wait for the one-second poll timeout.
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
      // The context is checked both before and after polling, so an end that arrives during the
      // wait is seen at once.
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
  // Only a finished transfer has a CURLMSG_DONE result; an interrupted one keeps CURLE_OK and is
  // reported through ended_by_context.
  if (finished) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // The status is read even on failure; it is 0 when no response line arrived.
  ex.out.status = static_cast<int>(code);
  char* location = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    ex.out.redirect_url = location;
  }
  // The easy handle leaves the multi handle before either is freed, and the header list is freed
  // last because libcurl uses it until the easy handle is cleaned up.
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  ex.easy = nullptr;

  // Order matters: cancellation wins over any libcurl error, then an oversized body, and only then
  // is a truncated error page accepted.
  if (ended_by_context) {
    base::Error err = ctx.Err().value_or(base::ErrCanceled);
    return std::unexpected(ExchangeFailure{err.message(), err});
  }
  if (result == CURLE_WRITE_ERROR && ex.body_too_large) {
    return std::unexpected(ExchangeFailure{
        fmt::format("response body longer than {} bytes", req.max_body),
        {},
        /*body_too_large=*/true});
  }
  // A truncated error page is a normal answer: the caller gets its status and its first
  // kMaxErrorBody bytes.
  if (result == CURLE_WRITE_ERROR && ex.body_cut) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string msg = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return std::unexpected(ExchangeFailure{std::move(msg), {}});
  }
  return std::move(ex.out);
}

}  // namespace scm
