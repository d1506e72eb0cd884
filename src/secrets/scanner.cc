#include "secrets/scanner.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

namespace secrets {
namespace {

// Characters that may end a token: anything that cannot continue one.
constexpr char kTokenEnd[] = R"((?:[^0-9A-Za-z_-]|\z))";
// "name = value", "name: value", "name := value", "name => value", with
// optional quotes around the name and the value.
constexpr char kAssign[] = R"(["']?\s*(?::=|=>|:|=)\s*["']?)";

struct PatternRule {
  const char* kind;
  std::string pattern;
};

// Each pattern's first group, when it has one, is the secret; otherwise the
// whole match is.
std::vector<PatternRule> PatternRules() {
  const std::string end = kTokenEnd;
  const std::string assign = kAssign;
  return {
      {"GitLab personal access token",
       R"(\b(glpat-[0-9A-Za-z_-]{20,}(?:\.[0-9A-Za-z_-]+)*))" + end},
      {"GitLab token",
       R"(\b((?:gldt|glptt|glrt|glcbt|gloas|glsoat|glffct|glft|glimt|glagent)-)"
       R"([0-9A-Za-z_-]{20,}(?:\.[0-9A-Za-z_-]+)*|GR1348941[0-9A-Za-z_-]{20}))" +
           end},
      {"GitHub personal access token",
       R"(\b(ghp_[0-9A-Za-z]{36}|github_pat_[0-9A-Za-z]{22}_[0-9A-Za-z]{59}))" +
           end},
      {"GitHub token", R"(\b(gh[osur]_[0-9A-Za-z]{36}))" + end},
      // Forgejo and Gitea tokens are 40 hex digits with no prefix, like a
      // commit hash: only a name or header that says so makes one a token.
      {"Forgejo access token",
       R"((?i)(?:forgejo|gitea|codeberg)[0-9A-Za-z_.-]*(?:token|pat|secret|key|password)[0-9A-Za-z_.-]*)" +
           assign + R"(([0-9a-f]{40}))" + end},
      {"Forgejo access token",
       R"((?i)authorization["']?\s*[:=]\s*["']?token\s+([0-9a-f]{40}))" + end},
      {"AWS access key ID", R"(\b((?:AKIA|ASIA|ABIA|ACCA)[0-9A-Z]{16}))" + end},
      {"AWS secret access key",
       R"((?i)aws[0-9A-Za-z_.-]*secret[0-9A-Za-z_.-]*)" + assign +
           R"(([A-Za-z0-9/+]{40}))" + R"((?:[^A-Za-z0-9/+=]|\z))"},
      {"Google API key", R"(\b(AIza[0-9A-Za-z_-]{35}))" + end},
      {"Slack token",
       R"(\b(xox[abposr]-[0-9A-Za-z-]{10,}|xapp-[0-9]-[0-9A-Za-z-]{10,}))" +
           end},
      {"Slack webhook URL",
       R"((https://hooks\.slack\.com/services/T[0-9A-Z]{6,}/B[0-9A-Z]{6,}/[0-9A-Za-z]{20,}))"},
      {"JSON Web Token",
       R"(\b(eyJ[0-9A-Za-z_-]{10,}\.eyJ[0-9A-Za-z_-]{10,}\.[0-9A-Za-z_-]{16,}))" +
           end},
  };
}

constexpr char kPrivateKeyKind[] = "private key";
constexpr char kExactKind[] = "SCM token";
// RSA keys of 4096 bits take about 3.3 KB; PGP blocks a few times that.
constexpr size_t kMaxKeyBytes = 64 * 1024;
// Key material has hundreds of Base64 characters; a PEM parser's constants
// have none between the markers.
constexpr size_t kMinKeyMaterial = 64;

bool IsBase64(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// What may sit inside a key block as it appears in files and diffs: the
// Base64 body, line breaks (also written as "\n" escapes), diff prefixes,
// quotes and commas of strings in code or JSON, and the headers of legacy
// encrypted PEM ("Proc-Type: 4,ENCRYPTED").
bool IsKeyBlockChar(unsigned char c) {
  return IsBase64(c) || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
         c == '\\' || c == '"' || c == '\'' || c == ',' || c == ':' ||
         c == '-' || c == '.' || c == '_';
}

struct Candidate {
  size_t begin;
  size_t end;
  size_t order;  // rule order, to break ties
  std::string kind;
  std::string masked;
};

}  // namespace

struct Scanner::Rules {
  struct Compiled {
    std::string kind;
    std::unique_ptr<re2::RE2> re;
  };
  std::vector<std::string> exact;
  std::vector<Compiled> patterns;
  re2::RE2 key_begin{R"(-----BEGIN[A-Z0-9 ]{0,40}PRIVATE KEY(?: BLOCK)?-----)"};
  re2::RE2 key_end{R"(-----END[A-Z0-9 ]{0,40}PRIVATE KEY(?: BLOCK)?-----)"};
};

std::string Mask(std::string_view value) {
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  size_t points = 0;
  size_t cut = value.size();
  for (size_t i = 0; i < value.size(); ++i) {
    if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
    if (points == 4) cut = i;
    ++points;
  }
  // Four characters would give half of a short value away.
  if (points <= 8) return std::string(kEllipsis);
  return std::string(value.substr(0, cut)) + std::string(kEllipsis);
}

Scanner::Scanner(std::vector<std::string> exact) {
  auto rules = std::make_unique<Rules>();
  for (std::string& value : exact) {
    if (value.size() >= 4) rules->exact.push_back(std::move(value));
  }
  for (PatternRule& rule : PatternRules()) {
    rules->patterns.push_back(
        {rule.kind, std::make_unique<re2::RE2>(rule.pattern)});
  }
  rules_ = std::move(rules);
}

Scanner::~Scanner() = default;
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;

namespace {

void FindExact(std::string_view text, const std::vector<std::string>& values,
               std::vector<Candidate>& out) {
  for (const std::string& value : values) {
    for (size_t pos = text.find(value); pos != std::string_view::npos;
         pos = text.find(value, pos + value.size())) {
      out.push_back({pos, pos + value.size(), 0, kExactKind, Mask(value)});
    }
  }
}

void FindPattern(std::string_view text, const re2::RE2& re,
                 const std::string& kind, size_t order,
                 std::vector<Candidate>& out) {
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  const int n = std::min(re.NumberOfCapturingGroups(), 1) + 1;
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, n)) {
    const re2::StringPiece secret = n > 1 ? groups[1] : groups[0];
    const size_t begin = static_cast<size_t>(secret.data() - text.data());
    out.push_back({begin, begin + secret.size(), order, kind,
                   Mask({secret.data(), secret.size()})});
    // The boundary character after a token is looked at again: the next
    // token may follow it directly.
    pos = std::max(begin + secret.size(), pos + 1);
  }
}

// Where the key material of a block body starts: after line breaks, quotes
// and "\n" escapes.
std::string_view KeyMaterial(std::string_view body) {
  size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '\\' && i + 1 < body.size()) {
      i += 2;
    } else if (!IsBase64(static_cast<unsigned char>(c))) {
      ++i;
    } else {
      break;
    }
  }
  return body.substr(i);
}

void FindKeyBlocks(std::string_view text, const re2::RE2& begin_re,
                   const re2::RE2& end_re, size_t order,
                   std::vector<Candidate>& out) {
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece marker;
  size_t pos = 0;
  while (pos < text.size() &&
         begin_re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &marker,
                        1)) {
    const size_t begin = static_cast<size_t>(marker.data() - text.data());
    const size_t body_begin = begin + marker.size();
    const size_t limit = std::min(text.size(), body_begin + kMaxKeyBytes);
    size_t run = body_begin;
    while (run < limit &&
           IsKeyBlockChar(static_cast<unsigned char>(text[run]))) {
      ++run;
    }
    // The block ends at its END marker when only key text comes before it;
    // a block cut off without one ends where the key text does.
    size_t body_end = run;
    size_t end = run;
    re2::StringPiece end_marker;
    if (end_re.Match(input, body_begin, limit, re2::RE2::UNANCHORED,
                     &end_marker, 1)) {
      const size_t e = static_cast<size_t>(end_marker.data() - text.data());
      if (e <= run) {
        body_end = e;
        end = e + end_marker.size();
      }
    }
    const std::string_view body =
        text.substr(body_begin, body_end - body_begin);
    const size_t material =
        static_cast<size_t>(std::count_if(body.begin(), body.end(), [](char c) {
          return IsBase64(static_cast<unsigned char>(c));
        }));
    if (material >= kMinKeyMaterial) {
      out.push_back(
          {begin, end, order, kPrivateKeyKind, Mask(KeyMaterial(body))});
      pos = end;
    } else {
      pos = body_begin;
    }
  }
}

std::vector<Candidate> Candidates(std::string_view text,
                                  const std::vector<std::string>& exact,
                                  const re2::RE2& key_begin,
                                  const re2::RE2& key_end,
                                  const auto& patterns) {
  std::vector<Candidate> out;
  FindExact(text, exact, out);
  FindKeyBlocks(text, key_begin, key_end, 1, out);
  for (size_t i = 0; i < patterns.size(); ++i) {
    FindPattern(text, *patterns[i].re, patterns[i].kind, i + 2, out);
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    if (a.end != b.end) return a.end > b.end;
    return a.order < b.order;
  });
  return out;
}

}  // namespace

std::vector<Match> Scanner::Scan(std::string_view text) const {
  std::vector<Match> out;
  size_t covered = 0;
  for (Candidate& c : Candidates(text, rules_->exact, rules_->key_begin,
                                 rules_->key_end, rules_->patterns)) {
    if (c.begin < covered) continue;
    covered = c.end;
    out.push_back({std::move(c.kind), c.begin, c.end, std::move(c.masked)});
  }
  return out;
}

std::string Scanner::Redact(std::string_view text) const {
  std::string out;
  size_t copied = 0;
  // Overlapping candidates are redacted as one, whichever one Scan reports.
  for (const Candidate& c : Candidates(text, rules_->exact, rules_->key_begin,
                                       rules_->key_end, rules_->patterns)) {
    if (c.end <= copied) continue;
    if (c.begin >= copied) {
      out.append(text.substr(copied, c.begin - copied));
      out.append(kRedacted);
    }
    copied = c.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace secrets
