/*
 * Checks the scanner that pulls inline script texts out of HTML and the function that turns such a
 * text into a policy hash source. The two belong together: a hash matches only if the text is
 * taken exactly as the page holds it, blanks and line breaks included.
 */
#include "common/html_scripts.hpp"

#include <gtest/gtest.h>

namespace studio {
namespace {

struct ScriptCase {
  const char* name;
  const char* html;
  std::vector<std::string> scripts;
};

// An empty list is expected where a script has a src attribute, has no text or sits in a comment.
// "data-src" is not src, a quoted '>' does not end the tag, and "</scriptx>" does not close the
// element.
TEST(InlineScripts, FindsTheTextOfEveryNonEmptyInlineScript) {
  const ScriptCase cases[] = {
      {"plain", "<script>a()</script>", {"a()"}},
      {"document order, blanks kept", "<script> a() </script><p></p><script>\nb()\n</script>", {" a() ", "\nb()\n"}},
      {"external scripts skipped", "<script src=\"/x.js\"></script><script async src=/y.js></script>", {}},
      {"src only as a whole attribute name", "<script data-src=\"x\">c()</script>", {"c()"}},
      {"empty skipped", "<script></script><script type=\"module\">d()</script>", {"d()"}},
      {"upper case tags", "<SCRIPT>e()</SCRIPT >", {"e()"}},
      {"'>' inside a quoted attribute", "<script data-x=\"a>b\">f()</script>", {"f()"}},
      {"ends at the first closing tag", "<script>g('</scriptx>')</script>", {"g('</scriptx>')"}},
      {"commented out", "<!-- <script>h()</script> --><script>i()</script>", {"i()"}},
      {"not a script element", "<scripts>j()</scripts><noscript>k</noscript>", {}},
      {"unterminated runs to the end", "<script>l()", {"l()"}},
      {"nomodule legacy script with a file", "<script nomodule src=\"/legacy.js\"></script>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_script_texts(c.html), c.scripts) << c.name;
}

TEST(InlineScripts, HashSourceIsQuotedBase64OfSha256) {
  // The hash a browser reports for this script in its policy violation messages.
  EXPECT_EQ(csp_sha256_source("alert('Hello, world.');"), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  // The length is fixed: 32 hash bytes make 44 base64 characters, plus 7 for "sha256-" and 2
  // quotes, 53 in all.
  EXPECT_EQ(csp_sha256_source("").size(), 53u);
}

}  // namespace
}  // namespace studio
