/*
 * Decides which page may call which command, from the calling window's label and the origin of its
 * page address. AccessTable::build expands a fixed list of grants into entries keyed by command
 * and fills the window and remote-origin lists beside them. resolve walks the entries of one key
 * and keeps those that fit the caller; authorize_plugin_command turns an empty result into a
 * refusal. authorize_own_command skips the entries and checks the caller against the two lists.
 * Page comparisons go through origin_of, so origins stored in the table must have the lower-case
 * form it returns.
 */
#include "web/access_control.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"

namespace studio {

namespace {

// The views point at string literals, which live as long as the program. build loops over
// `commands` alone, so a name given only in `sign_in_commands` would grant nothing: a sign-in
// command must stand in both lists.
struct GroupGrant {
  std::string_view group;
  std::vector<std::string_view> commands;
  // Sign-in windows get these as well; everything else is for window "main" only.
  std::vector<std::string_view> sign_in_commands;
};

// The capability's grants as commands per group. The file-system, child-process, menu and tray
// groups are left out: no page uses them, and a page that could spawn programs or write files
// is not worth the risk.
const std::vector<GroupGrant>& capability_grants() {
  static const std::vector<GroupGrant> grants = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"},
       {"bundle_type", "identifier", "name", "version", "shell_version"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}, {}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"process", {"exit", "restart"}, {}},
      {"resources", {"close"}, {}},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
      {"webview",
       {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"get_all_webviews", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "close",          "current_monitor", "cursor_position", "get_all_windows",
        "hide",               "inner_position", "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",    "is_decorated",    "is_enabled",      "is_focused",
        "is_fullscreen",      "is_maximizable", "is_maximized",    "is_minimizable",  "is_minimized",
        "is_resizable",       "is_visible",     "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor",    "scale_factor",   "theme",           "title"},
       {"available_monitors", "close",          "current_monitor", "cursor_position", "get_all_windows",
        "hide",               "inner_position", "inner_size",      "is_always_on_top", "is_closable",
        "is_decorated",       "is_enabled",     "is_focused",      "is_fullscreen",   "is_maximizable",
        "is_maximized",       "is_minimizable", "is_minimized",    "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position", "outer_size",      "primary_monitor", "scale_factor",
        "theme",              "title"}},
  };
  return grants;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string origin_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  // This also turns away relative addresses with a later colon, such as "/a?b=c:d", because '/'
  // cannot be part of a scheme.
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
  }
  if (url.substr(colon, 3) != "://") return {};
  std::size_t host_start = colon + 3;
  std::size_t host_end = url.find_first_of("/?#", host_start);
  if (host_end == std::string_view::npos) host_end = url.size();
  std::string_view authority = url.substr(host_start, host_end - host_start);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  return ascii_lowercase(url.substr(0, colon)) + "://" + ascii_lowercase(authority);
}

// Compares the whole origin, so the app's scheme with another host or an added port does not
// count.
bool is_app_page(std::string_view url) { return origin_of(url) == kAppOrigin; }

std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

AccessTable AccessTable::build(bool development_build) {
  AccessTable table;
  table.windows_ = {std::string(kMainWindowLabel), "desktop-oauth-google", "desktop-oauth-github"};
  // Two hosts times six ports make 12 origins. Otherwise the list stays empty and only pages from
  // the bundle can match.
  if (development_build)
    for (const char* host : {"localhost", "127.0.0.1"})
      for (int port = 3000; port <= 3005; ++port)
        table.remote_origins_.push_back("http://" + std::string(host) + ":" + std::to_string(port));
  // Only the schemes the opener accepts anyway (see the opener's own checks).
  table.opener_url_scope_ = {"mailto:*", "http://*", "https://*"};

  for (const auto& grant : capability_grants()) {
    for (auto command : grant.commands) {
      bool sign_in = std::find(grant.sign_in_commands.begin(), grant.sign_in_commands.end(), command) !=
                     grant.sign_in_commands.end();
      // "window|close" goes to all three labels, "window|internal_toggle_maximize" to "main"
      // alone.
      std::vector<std::string> windows =
          sign_in ? table.windows_ : std::vector<std::string>{std::string(kMainWindowLabel)};
      // A command gets one entry for bundle pages plus one per remote origin: 13 in a development
      // build, 1 otherwise.
      auto& list = table.entries_["plugin:" + std::string(grant.group) + "|" + std::string(command)];
      list.push_back(GrantEntry{windows, std::nullopt});
      for (const auto& origin : table.remote_origins_) list.push_back(GrantEntry{windows, origin});
    }
  }
  return table;
}

// An unknown key and a caller that fits no entry both give an empty result, so callers need one
// test for refusal.
std::vector<GrantEntry> AccessTable::resolve(std::string_view key, const PageCaller& caller) const {
  std::vector<GrantEntry> out;
  auto it = entries_.find(key);
  if (it == entries_.end()) return out;
  bool local = is_app_page(caller.page_url);
  std::string origin = origin_of(caller.page_url);
  for (const auto& entry : it->second) {
    if (!contains(entry.windows, caller.window_label)) continue;
    // An entry without `remote` fits only bundle pages, and one with it only that exact origin. An
    // address without an origin fits neither, as its empty string equals no stored origin.
    bool page_matches = entry.remote ? (!local && origin == *entry.remote) : local;
    if (page_matches) out.push_back(entry);
  }
  return out;
}

// Looks at the address alone; is_capability_page also requires a known window label.
bool AccessTable::is_program_page(std::string_view url) const {
  return is_app_page(url) || contains(remote_origins_, origin_of(url));
}

bool AccessTable::is_capability_page(const PageCaller& caller) const {
  if (!contains(windows_, caller.window_label)) return false;
  if (is_app_page(caller.page_url)) return true;
  return contains(remote_origins_, origin_of(caller.page_url));
}

std::expected<void, std::string> authorize_plugin_command(const AccessTable& table, std::string_view key,
                                                          const PageCaller& caller) {
  if (table.resolve(key, caller).empty()) return std::unexpected(not_allowed_text(key));
  return {};
}

// `command` serves only the refusal text; the decision is the same for every command name.
std::expected<void, std::string> authorize_own_command(const AccessTable& table, std::string_view command,
                                                       const PageCaller& caller) {
  if (!table.is_capability_page(caller)) return std::unexpected(not_allowed_text(command));
  return {};
}

}  // namespace studio
