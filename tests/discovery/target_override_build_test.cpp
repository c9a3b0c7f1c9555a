// The discovery targets' replacement exists only in test builds: the product executable does
// not even hold the setting's name, while the developer tool the tests run does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/support.hpp"

namespace studio {
namespace {

bool mentions(const char* executable, const std::string& text) {
  return test_support::read_file(executable).find(text) != std::string::npos;
}

TEST(DiscoveryTargetOverride, OnlyTestBuildsReadIt) {
  const char* product = std::getenv("STUDIO_PRODUCT");
  const char* tool = std::getenv("STUDIO_INVOKE");
  ASSERT_NE(product, nullptr) << "STUDIO_PRODUCT names the product executable (set by ctest)";
  ASSERT_NE(tool, nullptr);
  EXPECT_FALSE(mentions(product, "TANDRELL_DISCOVERY_TARGETS")) << product;
  EXPECT_TRUE(mentions(tool, "TANDRELL_DISCOVERY_TARGETS")) << tool;
}

}  // namespace
}  // namespace studio
