#pragma once
// What a page may call. Shell plugin commands are looked up in the access table built from
// the program's one capability; the program's own commands are accepted from the same
// windows and page origins. A refused call never reaches a command body.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// The program's own origin: one custom scheme on host "localhost". Local storage is keyed by
// it, so it never changes.
inline constexpr std::string_view kAppScheme = "halvex";
inline constexpr std::string_view kAppOrigin = "halvex://localhost";

// Windows the capability names, and the label prefix of the sign-in windows among them.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSignInWindowPrefix = "desktop-oauth-";

struct GrantEntry {
  std::vector<std::string> windows;   // exact labels
  std::optional<std::string> remote;  // origin pattern; unset = pages served from the bundle
};

struct PageCaller {
  std::string window_label;
  std::string page_url;  // the committed address of the calling page
};

class AccessTable {
 public:
  // Development-server origins get grant entries only in a development build.
  static AccessTable build(bool development_build);

  // "plugin:" + group + "|" + command -> grant entries.
  const std::map<std::string, std::vector<GrantEntry>, std::less<>>& entries() const { return entries_; }
  const std::vector<std::string>& opener_url_scope() const { return opener_url_scope_; }
  const std::vector<std::string>& capability_windows() const { return windows_; }
  const std::vector<std::string>& remote_origins() const { return remote_origins_; }
  // A page of the program: served from the bundle, or from the development server of a
  // development build.
  bool is_program_page(std::string_view url) const;

  // The entries matching the caller's window and page, empty when none does.
  std::vector<GrantEntry> resolve(std::string_view key, const PageCaller& caller) const;
  // Whether the caller's page counts as one of the capability's pages (bundle or allowed origin).
  bool is_capability_page(const PageCaller& caller) const;

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> entries_;
  std::vector<std::string> opener_url_scope_;
  std::vector<std::string> windows_;
  std::vector<std::string> remote_origins_;
};

// "scheme://host[:port]" of an absolute address, lower-cased scheme and host; empty when the
// address has none.
std::string origin_of(std::string_view url);
bool is_app_page(std::string_view url);

// "Command <key> not allowed by ACL" unless a grant entry matches.
std::expected<void, std::string> authorize_plugin_command(const AccessTable& table, std::string_view key,
                                                          const PageCaller& caller);
// The program's own commands: only from the capability's windows and pages.
std::expected<void, std::string> authorize_own_command(const AccessTable& table, std::string_view command,
                                                       const PageCaller& caller);

std::string not_allowed_text(std::string_view key);

}  // namespace studio
