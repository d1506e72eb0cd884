#include "secrets/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace secrets {
namespace {

// Test secrets are assembled here so that no real-looking credential sits in
// the source as one literal.
std::string Rep(const std::string& unit, size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  return s.substr(0, n);
}

const std::string kGitLabPAT = "glpat-" + Rep("aB3_dE6-", 20);
const std::string kHex40 = Rep("0123456789abcdef", 40);
const std::string kKeyBody =
    Rep("MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7", 64) + "\n" +
    Rep("Xk2Qf7nN9pL3mR8sT1vW4yZ6bC0dE5gH2jK7lM9oP1qR3sT5uV8w", 64) + "\n" +
    Rep("yA==", 8) + "\n";

struct Case {
  const char* name;
  std::string text;
  std::string kind;    // empty: nothing must be found
  std::string secret;  // the part that must be redacted
};

std::vector<Case> Cases() {
  return {
      {"GitLab personal access token", "token = " + kGitLabPAT + "\n",
       "GitLab personal access token", kGitLabPAT},
      {"GitLab token, dotted format", "X=" + kGitLabPAT + ".01.0r1abcdef",
       "GitLab personal access token", kGitLabPAT + ".01.0r1abcdef"},
      {"GitLab deploy token", "\"gldt-" + Rep("Zx9", 20) + "\"", "GitLab token",
       "gldt-" + Rep("Zx9", 20)},
      {"GitHub classic token", "GITHUB_TOKEN=ghp_" + Rep("A1b2C3", 36),
       "GitHub personal access token", "ghp_" + Rep("A1b2C3", 36)},
      {"GitHub fine-grained token",
       "pat: github_pat_" + Rep("11ABC", 22) + "_" + Rep("xyZ09", 59),
       "GitHub personal access token",
       "github_pat_" + Rep("11ABC", 22) + "_" + Rep("xyZ09", 59)},
      {"GitHub app token", "(ghs_" + Rep("q7W", 36) + ")", "GitHub token",
       "ghs_" + Rep("q7W", 36)},
      {"Forgejo token by its name", "FORGEJO_TOKEN: \"" + kHex40 + "\"",
       "Forgejo access token", kHex40},
      {"Gitea token by its name", "gitea.api_key = '" + kHex40 + "'",
       "Forgejo access token", kHex40},
      {"Forgejo token in a header", "-H 'Authorization: token " + kHex40 + "'",
       "Forgejo access token", kHex40},
      {"AWS access key ID", "aws_access_key_id=AKIA" + Rep("Q7XZ2", 16),
       "AWS access key ID", "AKIA" + Rep("Q7XZ2", 16)},
      {"AWS secret access key",
       "aws_secret_access_key = " + Rep("wJalrXUtnFEMI/K7MDENG+", 40),
       "AWS secret access key", Rep("wJalrXUtnFEMI/K7MDENG+", 40)},
      {"Google API key", "key=AIza" + Rep("Sy-9_x", 35), "Google API key",
       "AIza" + Rep("Sy-9_x", 35)},
      {"Slack bot token", "SLACK=xoxb-1234567890-" + Rep("abc", 24),
       "Slack token", "xoxb-1234567890-" + Rep("abc", 24)},
      {"Slack webhook",
       "url: https://hooks.slack.com/services/T0123ABCD/B0456EFGH/" +
           Rep("aZ9", 24),
       "Slack webhook URL",
       "https://hooks.slack.com/services/T0123ABCD/B0456EFGH/" +
           Rep("aZ9", 24)},
      {"JSON Web Token",
       "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0." +
           Rep("SflKxwRJSMeKKF2QT4", 43),
       "JSON Web Token",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0." +
           Rep("SflKxwRJSMeKKF2QT4", 43)},
      {"PEM private key",
       "-----BEGIN RSA PRIVATE KEY-----\n" + kKeyBody +
           "-----END RSA PRIVATE KEY-----\nnext line",
       "private key",
       "-----BEGIN RSA PRIVATE KEY-----\n" + kKeyBody +
           "-----END RSA PRIVATE KEY-----"},
      // A service-account key file holds the key in a JSON string.
      {"key in a JSON string",
       R"({"type": "service_account", "private_key": "-----BEGIN PRIVATE KEY-----\n)" +
           Rep("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", 64) + R"(\n)" +
           Rep("BKcwggSjAgEAAoIBAQC7", 64) +
           R"(\n-----END PRIVATE KEY-----\n", "client_email": "x@y"})",
       "private key",
       R"(-----BEGIN PRIVATE KEY-----\n)" +
           Rep("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", 64) + R"(\n)" +
           Rep("BKcwggSjAgEAAoIBAQC7", 64) + R"(\n-----END PRIVATE KEY-----)"},
      {"key cut off before its end",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n" + kKeyBody + "}", "private key",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n" + kKeyBody},

      // Near misses: each would be a false alarm.
      {"bare commit hash", "commit " + kHex40 + " fixes it", "", ""},
      {"hash named as a commit", "head_sha: \"" + kHex40 + "\"", "", ""},
      {"short GitLab-like word", "glpat-example", "", ""},
      {"GitHub-like token one short", "ghp_" + Rep("A1b2C3", 35) + " x", "",
       ""},
      {"GitHub-like token one long", "ghp_" + Rep("A1b2C3", 37), "", ""},
      {"lower-case AWS-like id", "akia" + Rep("q7xz2", 16), "", ""},
      {"two-part JWT-like text", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0", "",
       ""},
      {"PEM parser constants",
       "const char* kBegin = \"-----BEGIN PRIVATE KEY-----\";\n"
       "const char* kEnd = \"-----END PRIVATE KEY-----\";\n",
       "", ""},
      {"PEM markers around code",
       "BEGIN = \"-----BEGIN PRIVATE KEY-----\"\nEND = \"-----END PRIVATE "
       "KEY-----\"\n",
       "", ""},
      {"public key", "-----BEGIN PUBLIC KEY-----\n" + kKeyBody, "", ""},
  };
}

TEST(ScannerTest, FindsEachKindAndNothingElse) {
  Scanner scanner;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<Match> got = scanner.Scan(c.text);
    if (c.kind.empty()) {
      EXPECT_TRUE(got.empty()) << got[0].Kind;
      EXPECT_EQ(scanner.Redact(c.text), c.text);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Kind, c.kind);
    EXPECT_EQ(c.text.substr(got[0].Begin, got[0].End - got[0].Begin), c.secret);
    std::string redacted = scanner.Redact(c.text);
    EXPECT_EQ(redacted.find(c.secret), std::string::npos);
    std::string want = c.text;
    want.replace(c.text.find(c.secret), c.secret.size(), kRedacted);
    EXPECT_EQ(redacted, want);
  }
}

TEST(ScannerTest, MasksShowFourCharactersAtMost) {
  Scanner scanner;
  std::vector<Match> got = scanner.Scan(
      "a=" + kGitLabPAT + " -----BEGIN PRIVATE KEY-----\n" + kKeyBody);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Masked, "glpa\xE2\x80\xA6");
  EXPECT_EQ(got[1].Masked, "MIIE\xE2\x80\xA6");
  EXPECT_EQ(Mask("\xC3\xA9t\xC3\xA9\xC3\xA9-secret-value"),
            "\xC3\xA9t\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(Mask("12345678"), "\xE2\x80\xA6");  // short: nothing shown
}

TEST(ScannerTest, TheScmTokenIsFoundWhereverItOccurs) {
  const std::string token = "s3cr3t-Tok";
  Scanner scanner({token, "abc"});  // three bytes: too short to look for
  const std::string text = "x" + token + token + " abc " + kGitLabPAT;
  std::vector<Match> got = scanner.Scan(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Kind, "SCM token");
  EXPECT_EQ(got[0].Begin, 1u);
  EXPECT_EQ(got[1].Begin, 1u + token.size());
  EXPECT_EQ(got[2].Kind, "GitLab personal access token");
  EXPECT_EQ(scanner.Redact(text),
            "x[REDACTED SECRET][REDACTED SECRET] abc "
            "[REDACTED SECRET]");

  // The token may itself look like a GitLab token: one secret, redacted once.
  Scanner same({kGitLabPAT});
  got = same.Scan("t=" + kGitLabPAT);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "SCM token");
  EXPECT_EQ(same.Redact("t=" + kGitLabPAT + "."), "t=[REDACTED SECRET].");
}

TEST(ScannerTest, RedactsInsideADiffAndLeavesTheRestAlone) {
  // As a prompt carries it: diff prefixes before every line of the key.
  std::string key_lines;
  for (char c : "-----BEGIN EC PRIVATE KEY-----\n" + kKeyBody +
                    "-----END EC PRIVATE KEY-----\n") {
    key_lines += c;
    if (c == '\n') key_lines += '+';
  }
  const std::string diff = "@@ -1,2 +1,40 @@\n context\n+" + key_lines +
                           "token: " + kGitLabPAT + "\n-old line\n";
  Scanner scanner;
  ASSERT_EQ(scanner.Scan(diff).size(), 2u);
  EXPECT_EQ(scanner.Redact(diff),
            "@@ -1,2 +1,40 @@\n context\n+[REDACTED SECRET]\n+token: "
            "[REDACTED SECRET]\n-old line\n");
}

}  // namespace
}  // namespace secrets
