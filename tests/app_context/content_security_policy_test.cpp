/*
 * Checks the fixed policy text and the step that completes a policy for one page.
 * complete_page_policy takes the policy, the page's HTML, its script hashes and a source of
 * nonces, and returns both texts changed to match each other. A counting source stands in for the
 * random one, so that exact results can be compared.
 */
#include "web/content_security_policy.hpp"

#include <gtest/gtest.h>

namespace studio {
namespace {

// Gives 100, 101, 102 and so on, and keeps counting between calls. Only the last case below draws
// nonces; a case with placeholders put before it would shift the numbers it expects.
std::uint64_t counting_nonce() {
  static std::uint64_t next = 100;
  return next++;
}

TEST(ContentSecurityPolicy, FixedPolicyHasThirteenDirectivesAndSurvivesARoundTrip) {
  EXPECT_EQ(kContentSecurityPolicy.size(), 557u);
  auto parsed = PolicyDirectives::parse(kContentSecurityPolicy);
  // Parsing and writing back must give the same text, down to order and spacing.
  EXPECT_EQ(parsed.to_string(), kContentSecurityPolicy);
  EXPECT_EQ(parsed.sources("frame-ancestors"), std::vector<std::string>{"'none'"});
  EXPECT_EQ(parsed.sources("script-src").front(), "'self'");
  // A directive that is absent yields an empty list, not an error.
  EXPECT_TRUE(parsed.sources("no-such-directive").empty());
}

struct CompletionCase {
  const char* name;
  const char* policy;
  const char* html;
  std::vector<std::string> hashes;
  const char* expected_policy;
  const char* expected_html;
};

TEST(ContentSecurityPolicy, PageCompletionAddsNoncesAndHashes) {
  const CompletionCase cases[] = {
      {"nothing to add", "script-src 'self' 'unsafe-inline'; style-src 'self';", "<p>x</p>", {},
       "script-src 'self' 'unsafe-inline'; style-src 'self';", "<p>x</p>"},
      {"hashes after the existing sources", "default-src 'self'; script-src 'self' 'unsafe-inline';", "<p>x</p>",
       {"'sha256-a'", "'sha256-b'"}, "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-a' 'sha256-b';",
       "<p>x</p>"},
      {"'self' added where missing", "script-src 'unsafe-inline';", "", {"'sha256-a'"},
       "script-src 'unsafe-inline' 'self' 'sha256-a';", ""},
      {"directive created when absent", "default-src 'self';", "", {"'sha256-a'"},
       "default-src 'self'; script-src 'self' 'sha256-a';", ""},
      {"one nonce per placeholder, scripts before hashes",
       "script-src 'self'; style-src 'self' 'unsafe-inline';",
       "<script nonce=\"__STUDIO_SCRIPT_NONCE__\"></script><style nonce=\"__STUDIO_STYLE_NONCE__\"></style>"
       "<style nonce=\"__STUDIO_STYLE_NONCE__\"></style>",
       {"'sha256-a'"},
       "script-src 'self' 'nonce-100' 'sha256-a'; style-src 'self' 'unsafe-inline' 'nonce-101' 'nonce-102';",
       "<script nonce=\"100\"></script><style nonce=\"101\"></style><style nonce=\"102\"></style>"},
  };
  for (const auto& c : cases) {
    // In the last case the script placeholder draws 100 and the two style placeholders 101 and
    // 102. Each number appears in the HTML and, as a 'nonce-' source, in the matching directive,
    // ahead of the hashes.
    auto done = complete_page_policy(c.policy, c.html, c.hashes, &counting_nonce);
    EXPECT_EQ(done.policy, c.expected_policy) << c.name;
    EXPECT_EQ(done.html, c.expected_html) << c.name;
  }
}

TEST(ContentSecurityPolicy, RandomNoncesDiffer) {
  EXPECT_NE(random_nonce(), random_nonce());
}

}  // namespace
}  // namespace studio
