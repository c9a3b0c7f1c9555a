/*
 * Packs small files into bundle tables in memory, opens them as an AssetBundle and asks
 * serve_asset for pages as a window would. The answers show how a request path is resolved, which
 * script hashes join the policy and how the content type is chosen. Percent decoding is checked
 * separately. The last test walks the bundle compiled into the build and compares the scripts it
 * finds with the hashes it lists.
 */
#include "web/asset_bundle.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

#include "common/html_scripts.hpp"

namespace studio {
namespace {

// A bundle made in the test: files compressed as the packer does, plus one broken entry.
class TestBundle {
 public:
  void add(const char* path, const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    // Goes in as the room available and comes back as the compressed length, to which the buffer
    // is then cut.
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    add_raw(path, std::move(out));
  }
  // Stores the bytes as they are, which lets a test add an entry that is not valid Brotli. The
  // string is moved into data_ before its address is taken, because the entry must point at the
  // stored copy and not at the parameter.
  void add_raw(const char* path, std::string bytes) {
    data_.push_back(std::move(bytes));
    entries_.push_back(BundleEntry{path, reinterpret_cast<const unsigned char*>(data_.back().data()),
                                   data_.back().size()});
  }
  // Call this after the last add: a further entry may move the array that entries_.data() points
  // to. The tables refer to this object's own members, so it has to outlive their use. The counts
  // 2 and 1 must match the lengths of globals_ and pages_.
  const BundleTables& tables() {
    tables_ = BundleTables{entries_.data(), entries_.size(), globals_, 2, pages_, 1};
    return tables_;
  }

 private:
  // A deque leaves its elements in place when it grows. In a vector, short strings that hold their
  // characters inside themselves would move and leave earlier entries pointing at freed memory.
  std::deque<std::string> data_;
  std::vector<BundleEntry> entries_;
  const char* globals_[2] = {"'sha256-g1'", "'sha256-g2'"};
  const char* start_hashes_[1] = {"'sha256-start'"};
  // Only the start page has a hash of its own; other pages get just the two global ones.
  PageScriptHashes pages_[1] = {{"/index.html", start_hashes_, 1}};
  BundleTables tables_;
};

// The eight-byte PNG signature and some filler, enough for a type to be recognised from the bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

class AssetServing : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle.add("/index.html", "<p>start</p>");
    bundle.add("/kiosk/settings/logs/index.html", "<p>logs</p>");
    bundle.add("/desktop/robot/index.txt", "payload");
    bundle.add("/space here.html", "<p>space</p>");
    bundle.add("/_next/static/chunk.js", "export {}");
    bundle.add("/assets/logo.png", kPng);
    // PNG bytes under an SVG name, to set the two sources of a content type against each other.
    bundle.add("/assets/mislabelled.svg", kPng);
    bundle.add_raw("/broken.html", "not brotli at all");
    // Comes last, once every entry is in the tables. As assets is declared after bundle, it is
    // also destroyed before the memory it was built from.
    assets = std::make_unique<AssetBundle>(bundle.tables());
  }
  TestBundle bundle;
  std::unique_ptr<AssetBundle> assets;
};

TEST_F(AssetServing, RequestPathsResolveThroughTheFallbacks) {
  // A path is percent-decoded and may match as it stands, with ".html" added or with "index.html"
  // beneath it; otherwise the start page answers, even for a missing script. So "/space%20here"
  // becomes "/space here" and finds "/space here.html".
  struct Case {
    const char* request;
    const char* resolved;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/kiosk/settings/logs", "/kiosk/settings/logs/index.html"},
      {"/kiosk/settings/logs/", "/kiosk/settings/logs/index.html"},
      {"/desktop/robot/index.txt", "/desktop/robot/index.txt"},
      {"/space%20here", "/space here.html"},
      {"/no/such/folder/", "/index.html"},
      {"/_next/static/missing.js", "/index.html"},
      // An entry that fails to decompress counts as missing.
      {"/broken.html", "/index.html"},
      {"/broken", "/index.html"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(*assets, c.request, "script-src 'self';");
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->resolved_path, c.resolved) << c.request;
  }
}

TEST_F(AssetServing, WithoutAStartPageAMissingPathIsNotFound) {
  // With no "/index.html" the last fallback is gone, so a missing path gives no result, while a
  // file that exists is still served.
  TestBundle empty;
  empty.add("/only.js", "x");
  AssetBundle only(empty.tables());
  EXPECT_FALSE(serve_asset(only, "/missing", "script-src 'self';"));
  EXPECT_TRUE(serve_asset(only, "/only.js", "script-src 'self';"));
}

TEST_F(AssetServing, PagesCarryThePolicyWithGlobalThenPageHashes) {
  auto start = serve_asset(*assets, "/", "default-src 'self'; script-src 'self';");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->body, "<p>start</p>");
  // The hashes go inside script-src, before its semicolon, and default-src is left as it was.
  EXPECT_EQ(start->policy, "default-src 'self'; script-src 'self' 'sha256-g1' 'sha256-g2' 'sha256-start';");

  auto logs = serve_asset(*assets, "/kiosk/settings/logs", "script-src 'self';");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->policy, "script-src 'self' 'sha256-g1' 'sha256-g2';");

  // A script file is served without any policy, which differs from an empty one.
  auto script = serve_asset(*assets, "/_next/static/chunk.js", "script-src 'self';");
  ASSERT_TRUE(script);
  EXPECT_FALSE(script->policy.has_value());
}

TEST_F(AssetServing, ContentTypeComesFromTheBytesThenTheRequestedExtension) {
  // The PNG signature settles the first row, but an .svg name wins over the same bytes in the
  // second. The last two requests have no extension and come out as HTML.
  struct Case {
    const char* request;
    const char* type;
  } cases[] = {
      {"/assets/logo.png", "image/png"},
      {"/assets/mislabelled.svg", "image/svg+xml"},
      {"/_next/static/chunk.js", "text/javascript"},
      {"/desktop/robot/index.txt", "text/plain"},
      {"/kiosk/settings/logs", "text/html"},
      {"/", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(*assets, c.request, "");
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
  }
  struct Ext {
    const char* path;
    const char* type;
  } by_extension[] = {
      {"/a.css", "text/css"},     {"/a.less", "text/css"},          {"/a.mjs", "text/javascript"},
      {"/a.json", "application/json"}, {"/a.jsonld", "application/ld+json"}, {"/a.ico", "image/vnd.microsoft.icon"},
      {"/a.csv", "text/csv"},     {"/a.rtf", "application/rtf"},    {"/a.bin", "application/octet-stream"},
      {"/a.mp4", "video/mp4"},    {"/a.weird", "text/html"},        {"/folder/", "text/html"},
  };
  // "plain words" carries no known signature, so the extension decides; an unknown or absent one
  // means text/html.
  for (const auto& e : by_extension) EXPECT_EQ(content_type_for(e.path, "plain words"), e.type) << e.path;
  // Here the font signature overrules the .txt extension.
  EXPECT_EQ(content_type_for("/x.txt", std::string("wOF2", 4) + "font"), "font/woff2");
}

TEST(PercentDecoding, DecodesEscapesAndReplacesInvalidSequences) {
  EXPECT_EQ(percent_decode_lossy("/a%20b"), "/a b");
  // Three escapes make one UTF-8 character, so validity is judged on the joined bytes, not on each
  // escape.
  EXPECT_EQ(percent_decode_lossy("/%e2%9c%93"), "/\xe2\x9c\x93");
  // A lone FF byte is not valid UTF-8 and becomes U+FFFD. Below, a '%' without two hex digits
  // after it stays as written.
  EXPECT_EQ(percent_decode_lossy("/%FF"), "/\xef\xbf\xbd");
  EXPECT_EQ(percent_decode_lossy("/100%"), "/100%");
  EXPECT_EQ(percent_decode_lossy("/%zz%4"), "/%zz%4");
}

// The bundle compiled into this build: every page's inline scripts and every script file
// must have their hashes listed, or the page would not run in the window.
TEST(EmbeddedBundle, ListsTheHashOfEveryScriptOfEveryPage) {
  AssetBundle embedded(embedded_bundle_tables());
  ASSERT_TRUE(embedded.contains("/index.html"));
  auto start_hashes = embedded.script_hashes_for_page("/index.html");
  std::size_t pages = 0;
  for (const auto& path : embedded.paths()) {
    auto bytes = embedded.get(path);
    ASSERT_TRUE(bytes) << path;
    // Script files are looked up in the start page's list, inline scripts in the list of the page
    // that holds them.
    if (path.ends_with(".js")) {
      auto hash = csp_sha256_source(*bytes);
      EXPECT_NE(std::find(start_hashes.begin(), start_hashes.end(), hash), start_hashes.end()) << path;
    }
    if (path.ends_with(".html")) {
      ++pages;
      auto listed = embedded.script_hashes_for_page(path);
      for (const auto& script : inline_script_texts(*bytes)) {
        auto hash = csp_sha256_source(script);
        EXPECT_NE(std::find(listed.begin(), listed.end(), hash), listed.end()) << path;
      }
    }
  }
  // Keeps the test from passing on a bundle in which no page was found.
  EXPECT_GT(pages, 0u);
}

}  // namespace
}  // namespace studio
