#pragma once
// The application context the shell runs with: identity, the window table, the content
// security policy, build settings, the plugin settings, the embedded bundle and the access
// table. Built once, on its own thread, before the shell starts; read-only afterwards.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "web/access_control.hpp"
#include "web/asset_bundle.hpp"

namespace studio {

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 1280;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  std::optional<int> max_width, max_height, x, y;
  bool center = false;
  bool create = true;
  Rgba background_color{15, 23, 42, 255};
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool focus = true, focusable = true, visible = true, decorations = true, shadow = true;
  bool transparent = false, always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false,
       content_protected = false, skip_taskbar = false;
  bool hidden_title = false, accept_first_mouse = false;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true, javascript_enabled = true;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false,
       incognito = false, disable_input_accessory_view = false;
};

// The window record's serialised form (camelCase keys; unset values are null).
Json window_config_json(const WindowConfig& window);

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build_metadata;
};
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string description;
  std::string program_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string program_name;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  // Build section: a development build loads its pages from the development server.
  bool development_build = false;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  Json plugins;  // plugin name -> its settings
  PackageInfo package;
  std::shared_ptr<const AssetBundle> assets;
  AccessTable access;

  // The address window `main` opens: the bundle's start page, or the development server.
  std::string start_url(const WindowConfig& window) const;
};

// Build settings the context is made from; every field has the build's value by default.
struct BuildSettings {
  bool development_build;
  std::string dev_url;
  std::string updater_endpoint;
  std::string updater_pubkey;
};
BuildSettings build_settings();

std::expected<AppContext, std::string> build_application_context(const BundleTables& tables,
                                                                 const BuildSettings& settings);
// With the embedded bundle and this build's settings.
std::expected<AppContext, std::string> build_application_context();

}  // namespace studio
