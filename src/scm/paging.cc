/*
 * Finds the next page's address in a Link header and rewrites URL queries to ask for a given page.
 * NextLinkTarget walks the header entry by entry and reads each target up to its closing bracket
 * before it splits the parameters. WithPage drops any page pairs from the query and appends the
 * new one, building the address through QueryOf and WithQuery.
 */
#include "scm/paging.h"

#include <fmt/format.h>

#include <vector>

#include "base/text.h"

namespace scm {

base::Error TooManyPages(std::string_view url) {
  return base::Error(fmt::format("listing did not end after {} pages: GET {}",
                                 kMaxPages, url));
}

namespace {

std::string_view Unquote(std::string_view v) {
  v = base::TrimSpace(v);
  // Quotes are removed only when both ends have one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

// True when the space-separated relation types of `rel` include "next".
bool NamesNext(std::string_view rel) {
  // Example: "prefetch next" yields "prefetch" and then "next", which matches; setting pos past
  // the end stops the loop.
  for (size_t pos = 0; pos <= rel.size();) {
    size_t end = rel.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = rel.size();
    if (base::ToLower(rel.substr(pos, end - pos)) == "next") return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> NextLinkTarget(std::string_view link) {
  // link = #( "<" URI ">" *( ";" param ) ); a URI may hold "," and ";", so
  // the target is read up to its ">" before any parameter is looked at.
  size_t pos = 0;
  while (true) {
    size_t open = link.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    // A target with no closing ">" yields nothing, even when a "rel=next" follows it.
    size_t close = link.find('>', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view target = link.substr(open + 1, close - open - 1);
    // The comma is searched for only after ">", so commas inside a URI do not split entries.
    size_t end = link.find(',', close + 1);
    std::string_view params = link.substr(
        close + 1, end == std::string_view::npos ? std::string_view::npos
                                                 : end - close - 1);
    for (size_t p = 0; p < params.size();) {
      size_t semi = params.find(';', p);
      // When there is no further ";", semi - p is huge and substr stops at the end of the
      // parameters.
      std::string_view param = params.substr(p, semi - p);
      size_t eq = param.find('=');
      if (eq != std::string_view::npos &&
          base::ToLower(base::TrimSpace(param.substr(0, eq))) == "rel" &&
          NamesNext(Unquote(param.substr(eq + 1)))) {
        return std::string(base::TrimSpace(target));
      }
      if (semi == std::string_view::npos) break;
      p = semi + 1;
    }
    if (end == std::string_view::npos) return std::nullopt;
    pos = end + 1;
  }
}

std::string_view QueryOf(std::string_view url) {
  size_t hash = url.find('#');
  url = url.substr(0, hash);
  size_t q = url.find('?');
  // The fragment is cut first, so a "?" inside a fragment is not taken as the start of a query.
  return q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
}

std::string WithQuery(std::string_view url, std::string_view query) {
  std::string_view base = url.substr(0, url.find_first_of("?#"));
  std::string out(base);
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

std::string WithPage(std::string_view url, long long page) {
  std::string_view query = QueryOf(url);
  std::vector<std::string_view> kept;
  for (size_t pos = 0; pos < query.size();) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    // Every pair named page, with or without a value, is dropped, and so are empty pairs from
    // "&&".
    if (!pair.empty() && pair.substr(0, pair.find('=')) != "page") {
      kept.push_back(pair);
    }
    pos = amp + 1;
  }
  std::string q;
  for (std::string_view pair : kept) {
    q += pair;
    q += '&';
  }
  // Example: "page=2&per_page=100&sort=asc" with 3 gives "per_page=100&sort=asc&page=3".
  q += fmt::format("page={}", page);
  return WithQuery(url, q);
}

}  // namespace scm
