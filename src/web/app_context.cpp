/*
 * Puts together the AppContext the shell starts with, from the bundle tables and the build
 * settings. build_settings reads the macros below; build_application_context fills in identity,
 * the one window, the policy and the plugin settings, wraps the tables in an AssetBundle, then
 * parses the version and builds the access table. A version that does not parse is the one failure
 * it reports itself, and the caller then gets no context at all. start_url later uses the finished
 * context to choose between the development server and the bundle, and window_config_json
 * serialises a window record.
 */
#include "web/app_context.hpp"

#include <charconv>

#include "common/app_version.hpp"
#include "web/content_security_policy.hpp"

#ifndef STUDIO_DEVELOPMENT_BUILD
// A build that does not define this is no development build: pages load from the bundle and no
// remote origin gets a grant.
#define STUDIO_DEVELOPMENT_BUILD 0
#endif
#ifndef STUDIO_DEV_URL
#define STUDIO_DEV_URL "http://localhost:3000/"
#endif
#ifndef STUDIO_UPDATER_ENDPOINT
#define STUDIO_UPDATER_ENDPOINT "https://cdn.halvex.invalid/updater/latest.json"
#endif
#ifndef STUDIO_UPDATER_PUBKEY
#define STUDIO_UPDATER_PUBKEY ""
#endif

namespace studio {

namespace {

// Keeps "not set" apart from zero: an unset x becomes null, while x = 0 stays 0.
Json optional_int(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }

// Accepts a whole run of digits without leading zeros: "0" and "10" pass, "01" and "" do not.
// from_chars reports a value beyond 64 bits as an error, and the end check refuses trailing text
// such as "3a".
std::expected<std::uint64_t, std::string> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::unexpected("invalid version number");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected("invalid version number");
  return value;
}

}  // namespace

Json window_config_json(const WindowConfig& w) {
  Json j = Json::object();
  j["label"] = w.label;
  j["create"] = w.create;
  j["url"] = w.url;
  // This key, the theme and the traffic light position have no field in WindowConfig, so they are
  // written as null whatever the record holds.
  j["userAgent"] = nullptr;
  j["dragDropEnabled"] = w.drag_drop_enabled;
  j["center"] = w.center;
  j["x"] = optional_int(w.x);
  j["y"] = optional_int(w.y);
  j["width"] = w.width;
  j["height"] = w.height;
  j["minWidth"] = w.min_width;
  j["minHeight"] = w.min_height;
  j["maxWidth"] = optional_int(w.max_width);
  j["maxHeight"] = optional_int(w.max_height);
  j["resizable"] = w.resizable;
  j["maximizable"] = w.maximizable;
  j["minimizable"] = w.minimizable;
  j["closable"] = w.closable;
  j["title"] = w.title;
  j["fullscreen"] = w.fullscreen;
  j["focus"] = w.focus;
  j["focusable"] = w.focusable;
  j["transparent"] = w.transparent;
  j["maximized"] = w.maximized;
  j["visible"] = w.visible;
  j["decorations"] = w.decorations;
  j["alwaysOnBottom"] = w.always_on_bottom;
  j["alwaysOnTop"] = w.always_on_top;
  j["visibleOnAllWorkspaces"] = w.visible_on_all_workspaces;
  j["contentProtected"] = w.content_protected;
  j["skipTaskbar"] = w.skip_taskbar;
  j["theme"] = nullptr;
  j["titleBarStyle"] = "Visible";
  j["trafficLightPosition"] = nullptr;
  j["hiddenTitle"] = w.hidden_title;
  j["acceptFirstMouse"] = w.accept_first_mouse;
  j["shadow"] = w.shadow;
  j["incognito"] = w.incognito;
  j["zoomHotkeysEnabled"] = w.zoom_hotkeys_enabled;
  j["browserExtensionsEnabled"] = w.browser_extensions_enabled;
  j["useHttpsScheme"] = w.use_https_scheme;
  j["allowLinkPreview"] = w.allow_link_preview;
  j["disableInputAccessoryView"] = w.disable_input_accessory_view;
  const auto& c = w.background_color;
  // Four numbers in the order red, green, blue, alpha; the default colour gives [15, 23, 42, 255].
  j["backgroundColor"] = Json::array({c.red, c.green, c.blue, c.alpha});
  return j;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build part must be cut off first, since it may itself contain '-'. "1.2.3-rc.1+a-b" gives
  // build "a-b", then pre-release "rc.1", and leaves "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::unexpected("invalid semantic version: " + std::string(text));
    auto n = parse_number(core.substr(0, dot));
    if (!n) return std::unexpected("invalid semantic version: " + std::string(text));
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

std::string AppContext::start_url(const WindowConfig& window) const {
  if (development_build) return dev_url;
  std::string path = window.url;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return std::string(kAppOrigin) + path;
}

BuildSettings build_settings() {
  return BuildSettings{STUDIO_DEVELOPMENT_BUILD != 0, STUDIO_DEV_URL, STUDIO_UPDATER_ENDPOINT, STUDIO_UPDATER_PUBKEY};
}

std::expected<AppContext, std::string> build_application_context(const BundleTables& tables,
                                                                 const BuildSettings& settings) {
  AppContext context;
  context.product_name = "Halvex Studio";
  context.version = kAppVersion;
  context.identifier = "com.halvex.studio";
  context.description = "Halvex Studio Desktop Application";
  context.program_name = "HalvexStudio";

  WindowConfig main;
  main.label = std::string(kMainWindowLabel);
  main.url = "index.html";
  main.title = context.product_name;
  context.windows.push_back(main);

  context.content_security_policy = std::string(kContentSecurityPolicy);

  context.development_build = settings.development_build;
  context.dev_url = settings.dev_url;
  context.frontend_dist = "../out";

  context.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                   "icons/icon.ico"};

  Json fs_settings = Json::object();
  fs_settings["requireLiteralLeadingDot"] = false;
  Json updater = Json::object();
  updater["active"] = true;
  updater["dialog"] = true;
  updater["endpoints"] = Json::array({settings.updater_endpoint});
  updater["pubkey"] = settings.updater_pubkey;
  context.plugins = Json::object();
  context.plugins["fs"] = std::move(fs_settings);
  context.plugins["updater"] = std::move(updater);

  // Copies of the context share this one read-only bundle.
  context.assets = std::make_shared<const AssetBundle>(tables);

  // The text stays in `context.version`; the package record needs the parsed form, so a malformed
  // version stops start-up here.
  auto version = parse_semantic_version(context.version);
  if (!version) return std::unexpected(version.error());
  context.package = PackageInfo{context.product_name, *version, context.description, context.program_name};

  // Takes the same flag as `development_build` above, so the page source and the granted origins
  // agree.
  context.access = AccessTable::build(settings.development_build);
  return context;
}

std::expected<AppContext, std::string> build_application_context() {
  return build_application_context(embedded_bundle_tables(), build_settings());
}

}  // namespace studio
