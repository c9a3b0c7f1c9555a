#pragma once
// Where the program's windows may go. Window "main" (and any other window of the program's
// own) stays on the program's pages: web links leave through the system browser, anything
// else is refused. Sign-in windows show the web studio's own pages on the way back to the
// program's callback page, so they may also load web addresses. The program's pages are never
// shown inside a frame of a page that is not the program's own.
#include <string_view>

#include "web/access_control.hpp"

namespace studio {

enum class NavigationVerdict { Allow, OpenInBrowser, Refuse };

// A navigation of a window's top frame, or a request of its page to open a new window.
NavigationVerdict decide_top_navigation(const AccessTable& access, std::string_view window_label, std::string_view url,
                                        bool new_window);

// Whether a sign-in window's navigation leads to the program's own sign-in callback page. The
// web studio ends a sign-in with a redirect there, and WebKit follows no redirect from a web
// page to a scheme other than HTTP(S); the window then loads the callback page itself.
bool is_sign_in_callback(std::string_view window_label, std::string_view url);

// A document loaded into a frame inside the page whose address is `top_url`.
bool sub_frame_document_allowed(const AccessTable& access, std::string_view frame_url, std::string_view top_url);

}  // namespace studio
