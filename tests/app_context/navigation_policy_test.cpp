/*
 * Runs addresses through the three decisions made about navigation: where a window's top page may
 * go, whether an address is the end of a sign-in, and which top page may frame a document. The
 * first and third consult an AccessTable, built for a release or a development build; the second
 * needs only the window's label and the address.
 */
#include "web/navigation_policy.hpp"

#include <gtest/gtest.h>

namespace studio {
namespace {

using V = NavigationVerdict;

TEST(NavigationPolicy, WindowsStayOnTheProgramsPages) {
  struct Case {
    bool development_build;
    const char* window;
    const char* url;
    // A request for a new window never yields Allow in these rows: web addresses go to the
    // browser, and even the program's own page is refused.
    bool new_window;
    V verdict;
  } cases[] = {
      {false, "main", "halvex://localhost/desktop/", false, V::Allow},
      {false, "main", "HALVEX://LOCALHOST/kiosk/", false, V::Allow},
      {false, "main", "https://evil.example/phish", false, V::OpenInBrowser},
      {false, "main", "http://127.0.0.1:8080/", false, V::OpenInBrowser},
      {false, "main", "http://localhost:3000/", false, V::OpenInBrowser},  // the development server, in a release build
      {false, "main", "file:///etc/passwd", false, V::Refuse},
      {false, "main", "about:blank", false, V::Refuse},
      {false, "main", "data:text/html,<h1>hi</h1>", false, V::Refuse},
      {false, "main", "halvex://elsewhere/", false, V::Refuse},
      {false, "main", "https://", false, V::Refuse},
      {false, "main", "https://example.com/", true, V::OpenInBrowser},
      {false, "main", "halvex://localhost/desktop/", true, V::Refuse},
      {false, "main", "mailto:support@halvex.example", true, V::Refuse},
      {false, "other", "https://example.com/", false, V::OpenInBrowser},
      {false, "desktop-oauth-google", "https://studio.halvex.com/login", false, V::Allow},
      {false, "desktop-oauth-github", "halvex://localhost/desktop/auth/callback/", false, V::Allow},
      {false, "desktop-oauth-google", "file:///etc/passwd", false, V::Refuse},
      {false, "desktop-oauth-google", "https://accounts.example/help", true, V::OpenInBrowser},
      {true, "main", "http://localhost:3000/desktop/", false, V::Allow},
      {true, "main", "http://127.0.0.1:3005/", false, V::Allow},
      {true, "main", "http://localhost:3006/", false, V::OpenInBrowser},
  };
  AccessTable release = AccessTable::build(false), development = AccessTable::build(true);
  for (const auto& c : cases) {
    const AccessTable& access = c.development_build ? development : release;
    EXPECT_EQ(decide_top_navigation(access, c.window, c.url, c.new_window), c.verdict)
        << c.window << " " << c.url << (c.new_window ? " (new window)" : "");
  }
}

TEST(NavigationPolicy, OnlyASignInWindowsWayToTheCallbackPageIsTakenOverByTheWindow) {
  struct Case {
    const char* window;
    const char* url;
    bool callback;
  } cases[] = {
      {"desktop-oauth-google", "halvex://localhost/desktop/auth/callback/?state=ab12&status=success", true},
      {"desktop-oauth-github", "HALVEX://LOCALHOST/desktop/auth/callback/", true},
      {"desktop-oauth-github", "halvex://localhost/desktop/auth/callback/#done", true},
      {"main", "halvex://localhost/desktop/auth/callback/?state=ab12", false},
      {"desktop-oauth-google", "halvex://localhost/desktop/auth/callback/x", false},
      {"desktop-oauth-google", "halvex://localhost/desktop/auth/callbackx/", false},
      {"desktop-oauth-google", "halvex://localhost/desktop/account/", false},
      {"desktop-oauth-google", "halvex://elsewhere/desktop/auth/callback/", false},
      {"desktop-oauth-google", "halvex://localhost?/desktop/auth/callback/", false},
      {"desktop-oauth-google", "https://studio.halvex.com/desktop/auth/callback/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sign_in_callback(c.window, c.url), c.callback) << c.window << " " << c.url;
}

TEST(NavigationPolicy, TheProgramsPagesAreFramedOnlyByTheProgramsPages) {
  // The rule guards only the program's own addresses. Those need one of its pages on top, and
  // "about:blank" does not qualify, even for a script file. The last row, a web page framed by
  // another web page, is let through.
  struct Case {
    const char* frame;
    const char* top;
    bool allowed;
  } cases[] = {
      {"halvex://localhost/desktop/", "https://evil.example/", false},
      {"halvex://localhost/desktop/", "http://127.0.0.1:4000/frame.html", false},
      {"halvex://localhost/static/index.js", "about:blank", false},
      {"halvex://localhost/desktop/", "halvex://localhost/test/", true},
      {"https://accounts.example/widget", "https://studio.halvex.com/login", true},
  };
  AccessTable access = AccessTable::build(false);
  for (const auto& c : cases)
    EXPECT_EQ(sub_frame_document_allowed(access, c.frame, c.top), c.allowed) << c.frame << " in " << c.top;
}

}  // namespace
}  // namespace studio
