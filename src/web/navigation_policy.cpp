/*
 * Judges addresses by window label, scheme and origin, and returns a verdict without navigating
 * itself. The access table decides what counts as a program page.
 */
#include "web/navigation_policy.hpp"

#include "common/text.hpp"

namespace studio {

namespace {

// Without a colon, the whole text is compared as the scheme.
bool is_web_address(std::string_view url) {
  std::string scheme = ascii_lowercase(url.substr(0, url.find(':')));
  return (scheme == "http" || scheme == "https") && !origin_of(url).empty();
}

}  // namespace

NavigationVerdict decide_top_navigation(const AccessTable& access, std::string_view window_label, std::string_view url,
                                        bool new_window) {
  // New windows come only from the program's own calls, never from a page's links or scripts.
  if (new_window) return is_web_address(url) ? NavigationVerdict::OpenInBrowser : NavigationVerdict::Refuse;
  // Tested before the web address check, so that a program page with an HTTP address stays in its
  // window.
  if (access.is_program_page(url)) return NavigationVerdict::Allow;
  if (!is_web_address(url)) return NavigationVerdict::Refuse;
  if (window_label.starts_with(kSignInWindowPrefix)) return NavigationVerdict::Allow;
  return NavigationVerdict::OpenInBrowser;
}

bool is_sign_in_callback(std::string_view window_label, std::string_view url) {
  if (!window_label.starts_with(kSignInWindowPrefix) || !is_app_page(url)) return false;
  std::string_view rest = url.substr(url.find("://") + 3);
  std::size_t path = rest.find_first_of("/?#");
  if (path == std::string_view::npos) return false;
  rest.remove_prefix(path);
  constexpr std::string_view kCallbackPath = "/desktop/auth/callback/";
  // The path must end here or go on with a query or fragment: "/desktop/auth/callback/?code=1"
  // passes, "/desktop/auth/callback/other" does not.
  return rest.starts_with(kCallbackPath) && (rest.size() == kCallbackPath.size() || rest[kCallbackPath.size()] == '?' ||
                                             rest[kCallbackPath.size()] == '#');
}

// Only a program page inside a foreign top page is refused; other frames are not restricted here.
bool sub_frame_document_allowed(const AccessTable& access, std::string_view frame_url, std::string_view top_url) {
  return !access.is_program_page(frame_url) || access.is_program_page(top_url);
}

}  // namespace studio
