// Secret scanning: finds credentials in text by high-confidence patterns
// (private-key blocks, GitLab, GitHub and Forgejo tokens, cloud access keys,
// Slack tokens and webhooks, JSON Web Tokens) and by exact values the caller
// names (the SCM token of the run), so that they can be reported and kept
// out of what is sent elsewhere. The patterns favour precision: each needs a
// vendor prefix, a key-block marker with key material, or an assignment whose
// name says what the value is.
//
// A Scanner is immutable after construction; Scan and Redact may run on
// several threads at once.
#ifndef ORVIK_SECRETS_SCANNER_H_
#define ORVIK_SECRETS_SCANNER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace secrets {

// What replaces each secret in redacted text.
inline constexpr std::string_view kRedacted = "[REDACTED SECRET]";

// One secret found in a text.
struct Match {
  // What the secret looks like, e.g. "GitLab personal access token".
  std::string Kind;
  // The bytes [Begin, End) of the scanned text that Redact replaces.
  size_t Begin = 0;
  size_t End = 0;
  // The secret's first 4 characters, then "…"; safe to show.
  std::string Masked;
};

class Scanner {
 public:
  // `exact` values (for example the SCM token) are found wherever they
  // occur, as kind "SCM token"; values shorter than 4 bytes are ignored.
  explicit Scanner(std::vector<std::string> exact = {});
  ~Scanner();
  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;

  // The secrets in `text`, in text order, none overlapping another.
  std::vector<Match> Scan(std::string_view text) const;

  // `text` with every secret replaced by kRedacted.
  std::string Redact(std::string_view text) const;

 private:
  struct Rules;
  std::unique_ptr<const Rules> rules_;
};

// The first 4 characters (UTF-8 code points) of `value`, then "…".
std::string Mask(std::string_view value);

}  // namespace secrets

#endif  // ORVIK_SECRETS_SCANNER_H_
