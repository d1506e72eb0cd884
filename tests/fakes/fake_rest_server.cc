/*
 * Implements the shared fake REST server: each httplib request becomes a FakeRequest, is recorded,
 * and gets a reply from a scripted route, a path handler or one of the flavour's error documents.
 * The constructor registers catch-all handlers for GET and the body-carrying methods and starts
 * listening at once; every handler funnels into Dispatch. Dispatch records the request and looks
 * up the route under mu_, then runs the observer and any handler after releasing it, so a handler
 * can register routes or read the record without deadlocking. The path escaping helpers and
 * ReadFileOrDie sit alongside it.
 */
#include "fakes/fake_rest_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace fakes {
namespace {

// ASCII-only comparison; the cast to unsigned char keeps tolower defined for bytes above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A linear scan in stored order, so when a header is repeated the first copy wins.
std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool FakeRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// Only the text after the first '?' is parsed, by httplib's own query parser, which decodes the
// values; a missing parameter and an empty value both give "".
std::string FakeRequest::Query(std::string_view name) const {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  httplib::Params params;
  httplib::detail::parse_query_text(target.substr(q + 1), params);
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

// Any byte outside letters, digits and the kept set becomes %XX in upper-case hex: "a/b c" gives
// "a%2Fb%20c". Because '/' is escaped, a project path can travel as one segment.
std::string EscapeSegment(std::string_view segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) ||
        std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    // With no slash left, slash is npos and substr clamps the huge length to the rest of the path.
    // Empty segments survive, so "a//b/" stays "a//b/".
    size_t slash = path.find('/', start);
    out += EscapeSegment(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    start = slash + 1;
  }
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fakes: cannot read %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

FakeRESTServer::FakeRESTServer(Flavor flavor) : flavor_(std::move(flavor)) {
  auto answer = [this](const httplib::Request& req, httplib::Response& res,
                       std::string body) {
    FakeRequest r;
    r.method = req.method;
    r.target = req.target;
    // With no query, find gives npos and path is the whole target.
    r.path = req.target.substr(0, req.target.find('?'));
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = std::move(body);
    FakeReply reply = Dispatch(r);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // An empty content_type in the reply falls back to the flavour's usual JSON type.
    res.set_content(reply.body, reply.content_type.empty()
                                    ? flavor_.content_type
                                    : reply.content_type);
  };
  httplib::Server& server = http_.server();
  // GET requests are treated as bodyless and always pass an empty body.
  server.Get(".*", [answer](const httplib::Request& req,
                            httplib::Response& res) { answer(req, res, ""); });
  // A request without Content-Length or Transfer-Encoding has no body (as
  // HTTP/1.1 and the servers have it); httplib would otherwise wait for one.
  auto with_body = [answer](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    std::string body;
    if (req.has_header("Content-Length") ||
        req.has_header("Transfer-Encoding")) {
      reader([&body](const char* data, size_t len) {
        body.append(data, len);
        return true;
      });
    }
    answer(req, res, std::move(body));
  };
  server.Post(".*", with_body);
  server.Put(".*", with_body);
  server.Patch(".*", with_body);
  server.Delete(".*", with_body);
  // Handlers are registered before Start, so the first request to arrive already finds them.
  if (!http_.Start()) {
    std::fprintf(stderr, "%s: cannot bind 127.0.0.1\n", flavor_.name);
    std::abort();
  }
}

FakeRESTServer::~FakeRESTServer() { Stop(); }

void FakeRESTServer::On(std::string method, std::string route,
                        std::vector<FakeReply> replies) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(route)}] =
      Route{std::move(replies), 0, nullptr};
}

void FakeRESTServer::On(std::string method, std::string route,
                        FakeReply reply) {
  On(std::move(method), std::move(route),
     std::vector<FakeReply>{std::move(reply)});
}

void FakeRESTServer::Handle(std::string method, std::string route,
                            Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(route)}] =
      Route{{}, 0, std::move(handler)};
}

void FakeRESTServer::HandlePath(std::string method, std::string path,
                                Handler handler) {
  std::lock_guard lock(mu_);
  path_routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeRESTServer::RequireToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeRESTServer::OnRecord(
    std::function<void(const FakeRequest&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::vector<FakeRequest> FakeRESTServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeRESTServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Every request is recorded, including one the token check rejects. The token is checked first,
// then an exact route (keyed on the full target or only the path, depending on the flavour), then
// a path handler, and otherwise the flavour's 404.
FakeReply FakeRESTServer::Dispatch(const FakeRequest& request) {
  Handler handler;
  std::optional<FakeReply> reply;
  std::function<void(const FakeRequest&)> observer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    observer = observer_;
    if (!token_.empty() &&
        request.Header(flavor_.token_header) != flavor_.token_prefix + token_) {
      reply = flavor_.unauthorized(BaseURL());
    } else if (auto it = routes_.find({request.method, flavor_.route_on_target
                                                           ? request.target
                                                           : request.path});
               it == routes_.end()) {
      auto by_path = path_routes_.find({request.method, request.path});
      if (by_path != path_routes_.end()) {
        handler = by_path->second;
      } else {
        reply = flavor_.not_found(BaseURL());
      }
    } else if (Route& route = it->second; route.handler) {
      // The handler is copied, so it can run outside the lock even if the route is replaced
      // meanwhile.
      handler = route.handler;
    } else if (route.replies.empty()) {
      reply = FakeReply{204, "", {}, ""};
    } else {
      // next keeps counting, and min pins it to the last reply: with replies [A, B], the requests
      // get A, B, B, B.
      reply = route.replies[std::min(route.next, route.replies.size() - 1)];
      ++route.next;
    }
  }
  if (observer) observer(request);
  if (reply) return *std::move(reply);
  try {
    // Only exceptions derived from std::exception become the flavour's failure document; what() is
    // passed to it as the reason.
    return handler(request);
  } catch (const std::exception& e) {
    return flavor_.failed(BaseURL(), e.what());
  }
}

}  // namespace fakes
