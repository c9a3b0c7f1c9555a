/*
 * Builds the application context and checks what comes out of it: the window record as JSON, the
 * identity and package fields, the start address and the updater settings. One test passes the
 * embedded tables with explicit BuildSettings, so that the bundled and the development start page
 * can be compared. The last test feeds version texts straight to parse_semantic_version.
 */
#include "web/app_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace studio {
namespace {

// Decodes one run of base64, giving an empty string when OpenSSL refuses it. EVP_DecodeBlock
// writes three bytes for every four characters and counts padding as zero bytes, so the '=' signs
// are taken off its result: "TWE=" returns 3, less 1, which leaves "Ma".
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

TEST(ApplicationContext, MainWindowRecord) {
  auto context = build_application_context();
  // The text after an assertion is evaluated only when it fails, so error() is not asked of a
  // context that was built.
  ASSERT_TRUE(context) << context.error();
  // Stops the test here, since front() of an empty list is undefined.
  ASSERT_EQ(context->windows.size(), 1u);
  Json w = window_config_json(context->windows.front());
  EXPECT_EQ(w["label"], "main");
  EXPECT_EQ(w["url"], "index.html");
  EXPECT_EQ(w["title"], "Halvex Studio");
  EXPECT_EQ(w["width"], 1280);
  EXPECT_EQ(w["height"], 800);
  EXPECT_EQ(w["minWidth"], 800);
  EXPECT_EQ(w["minHeight"], 600);
  EXPECT_TRUE(w["maxWidth"].is_null());
  EXPECT_TRUE(w["x"].is_null());
  EXPECT_EQ(w["backgroundColor"], Json::array({15, 23, 42, 255}));
  for (const char* on : {"create", "resizable", "maximizable", "minimizable", "closable", "focus", "visible",
                         "decorations", "shadow", "dragDropEnabled", "allowLinkPreview"})
    EXPECT_EQ(w[on], true) << on;
  for (const char* off : {"center", "fullscreen", "maximized", "transparent", "alwaysOnTop", "skipTaskbar",
                          "zoomHotkeysEnabled", "incognito", "useHttpsScheme"})
    EXPECT_EQ(w[off], false) << off;
}

TEST(ApplicationContext, IdentityPackageAndStartPage) {
  auto context = build_application_context(embedded_bundle_tables(),
                                           BuildSettings{false, "http://localhost:3000/", "https://cdn.example/updater/latest.json", "k"});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->product_name, "Halvex Studio");
  EXPECT_EQ(context->version, "0.1.4");
  EXPECT_EQ(context->identifier, "com.halvex.studio");
  EXPECT_EQ(context->package.program_name, "HalvexStudio");
  EXPECT_EQ(context->package.version.major, 0u);
  EXPECT_EQ(context->package.version.minor, 1u);
  EXPECT_EQ(context->package.version.patch, 4u);
  // content_security_policy_test.cpp expects the same length of kContentSecurityPolicy, so the two
  // numbers have to change together.
  EXPECT_EQ(context->content_security_policy.size(), 557u);
  EXPECT_EQ(context->start_url(context->windows.front()), "halvex://localhost/index.html");
  EXPECT_EQ(context->icons.front(), "icons/32x32.png");

  auto development = build_application_context(embedded_bundle_tables(),
                                               BuildSettings{true, "http://localhost:3000/", "https://x/updater/latest.json", "k"});
  ASSERT_TRUE(development);
  EXPECT_EQ(development->start_url(development->windows.front()), "http://localhost:3000/");
  EXPECT_EQ(development->access.remote_origins().size(), 12u);
}

TEST(ApplicationContext, PluginSettingsCarryOneUpdaterEndpointAndAMinisignKey) {
  auto context = build_application_context();
  ASSERT_TRUE(context);
  // Read through const references, so a lookup cannot add a member to the object whose exact keys
  // are compared below.
  const Json& plugins = context->plugins;
  EXPECT_EQ(plugins["fs"]["requireLiteralLeadingDot"], false);
  const Json& updater = plugins["updater"];
  std::vector<std::string> keys;
  for (auto it = updater.begin(); it != updater.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "dialog", "endpoints", "pubkey"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/updater/latest.json")) << endpoint;

  // Two layers of base64: the setting encodes a whole key file, whose second line is the key,
  // encoded again.
  std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  std::string file = base64_decode(pubkey);
  auto newline = file.find('\n');
  // Without this stop, npos + 1 would wrap to 0 and the whole file would be taken for the key
  // line.
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
  std::string key_line = file.substr(newline + 1);
  // base64_decode looks for '=' at the very end of its text, so a closing line break must go
  // first.
  if (key_line.ends_with("\n")) key_line.pop_back();
  std::string key = base64_decode(key_line);
  EXPECT_EQ(key.size(), 42u);  // "Ed", key id, Ed25519 public key
  EXPECT_TRUE(key.starts_with("Ed"));
}

TEST(SemanticVersion, Parsing) {
  // Three numbers are required, without leading zeros. Build metadata is accepted but kept out of
  // pre_release: "10.20.30-rc.1+build.5" leaves "rc.1".
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t major, minor, patch;
    const char* pre;
  } cases[] = {
      {"0.1.4", true, 0, 1, 4, ""},
      {"10.20.30-rc.1+build.5", true, 10, 20, 30, "rc.1"},
      {"1.2", false, 0, 0, 0, ""},
      {"1.2.3.4", false, 0, 0, 0, ""},
      {"01.2.3", false, 0, 0, 0, ""},
      {"a.b.c", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    // A refused text has no value to read fields from.
    if (!c.ok) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
  }
}

}  // namespace
}  // namespace studio
