// The packer as the build runs it: a page's inline scripts reach its policy, and a changed
// packer packs again even when the frontend's files did not change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/html_scripts.hpp"
#include "support/support.hpp"
#include "web/asset_bundle.hpp"
#include "web/content_security_policy.hpp"

namespace studio {

// Packed at build time from tests/app_context/inline_page.
const BundleTables& inline_page_bundle_tables();

namespace {

namespace fs = std::filesystem;

TEST(BundlePacker, EveryInlineScriptOfAPackedPageIsListedInItsPolicy) {
  AssetBundle bundle(inline_page_bundle_tables());
  auto page = serve_asset(bundle, "/", kContentSecurityPolicy);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->policy);
  auto script_src = PolicyDirectives::parse(*page->policy).sources("script-src");
  // The scripts exactly as the page holds them, blanks and line breaks included.
  for (const char* script :
       {"window.__started = Date.now();", "\n  document.body.dataset.ready = \"yes\";\n", "export const ready = true;\n"}) {
    const std::string hash = csp_sha256_source(script);
    EXPECT_NE(std::find(script_src.begin(), script_src.end(), hash), script_src.end()) << hash << " in " << *page->policy;
  }
}

TEST(BundlePacker, AChangedPackerPacksAgain) {
  const char* packer = std::getenv("STUDIO_BUNDLE_PACKER");
  ASSERT_NE(packer, nullptr) << "STUDIO_BUNDLE_PACKER names the packer (set by ctest)";
  test_support::TempDir dir;
  test_support::write_file(dir / "in" / "index.html", "<script>a()</script>");
  auto pack = [&](const fs::path& program) {
    auto run = test_support::run_process({program.string(), "--input", (dir / "in").string(), "--output-dir",
                                     (dir / "out").string(), "--symbol", "packed"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return test_support::read_file(dir / "out" / "packed.cpp");
  };
  const std::string first = pack(packer);
  EXPECT_EQ(pack(packer), first);

  // The same program with one byte more: to the build, a packer whose code changed.
  const fs::path changed = dir / "changed-packer";
  fs::copy_file(packer, changed);
  test_support::write_file(changed, test_support::read_file(changed) + '\0');
  fs::permissions(changed, fs::perms::owner_all);
  const std::string second = pack(changed);
  EXPECT_NE(second.substr(0, second.find('\n')), first.substr(0, first.find('\n')));
}

}  // namespace
}  // namespace studio
