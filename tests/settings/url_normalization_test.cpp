#include <gtest/gtest.h>

#include "modules/settings/services/desktop_environment_service.hpp"
#include "modules/settings/services/kiosk_environment_service.hpp"
#include "modules/settings/services/web_url.hpp"

namespace studio {
namespace {

struct UrlCase {
  const char* input;
  const char* expected;  // the normalised text, or the error text
  bool ok;
};

TEST(NormalizeUrl, KeepsPathAndQueryDropsFragmentDefaultPortAndTrailingSlashes) {
  const UrlCase cases[] = {
      {" 10.0.0.5:5200/v1/graphql/#top ", "http://10.0.0.5:5200/v1/graphql", true},
      {"HTTP://10.0.0.5:3000/", "http://10.0.0.5:3000", true},
      {"https://10.0.0.5:443/latest.json", "https://10.0.0.5/latest.json", true},
      {"http://Studio.Example.TEST:80/a/../b/?q=1/", "http://studio.example.test/b/?q=1", true},
      {"http://user:pw@host.test/x", "http://user:pw@host.test/x", true},
      {"http://0x7f.1:3000", "http://127.0.0.1:3000", true},
      {"http://[0:0:0:0:0:0:0:1]:5200/", "http://[::1]:5200", true},
      {"http://bücher.test/", "http://xn--bcher-kva.test", true},
      {"http://host.test/a b", "http://host.test/a%20b", true},
      {"ftp://10.0.0.5", "URL must use http or https", false},
      {"   ", "URL cannot be empty", false},
      {"http://", "Invalid URL 'http://': empty host", false},
      {"10.0.0.5:99999", "Invalid URL '10.0.0.5:99999': invalid port number", false},
      {"host.test:80a", "Invalid URL 'host.test:80a': invalid port number", false},
      {"256.0.0.1", "Invalid URL '256.0.0.1': invalid IPv4 address", false},
      {"1.2.3.4.5", "Invalid URL '1.2.3.4.5': invalid IPv4 address", false},
      {"http://[::1", "Invalid URL 'http://[::1': invalid IPv6 address", false},
      {"http://[1:2:3]/", "Invalid URL 'http://[1:2:3]/': invalid IPv6 address", false},
      {"http://a<b.test/", "Invalid URL 'http://a<b.test/': invalid domain character", false},
      {"http://a^b/", "Invalid URL 'http://a^b/': invalid domain character", false},
      {"://host", "Invalid URL '://host': relative URL without a base", false},
      {"1http://host", "Invalid URL '1http://host': relative URL without a base", false},
  };
  for (const auto& c : cases) {
    auto got = DesktopEnvironmentService::normalize_url(c.input);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.input << " -> " << got.error();
      EXPECT_EQ(*got, c.expected) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input << " -> " << *got;
      EXPECT_EQ(got.error(), c.expected) << c.input;
    }
  }
}

TEST(NormalizeBaseUrl, KeepsSchemeHostAndNonDefaultPortOnly) {
  const UrlCase cases[] = {
      {"10.0.0.5:3000/portal?x=1#top", "http://10.0.0.5:3000", true},
      {" HTTP://10.0.0.5:5200/ ", "http://10.0.0.5:5200", true},
      {"https://10.0.0.7:443/", "https://10.0.0.7", true},
      {"http://10.0.0.5:80/x", "http://10.0.0.5", true},
      {"10.0.0.5", "http://10.0.0.5", true},
      {"http://me:secret@Robot.Local:8080/p", "http://robot.local:8080", true},
      {"http://[::]:3000", "http://[::]:3000", true},
      {"ftp://10.0.0.5", "Base URL must use http or https", false},
      {"", "Base URL cannot be empty", false},
      {"http://:3000", "Invalid base URL 'http://:3000': empty host", false},
      {"300.1.1.1", "Invalid base URL '300.1.1.1': invalid IPv4 address", false},
      {"http://x|y", "Invalid base URL 'http://x|y': invalid domain character", false},
  };
  for (const auto& c : cases) {
    auto got = KioskEnvironmentService::normalize_base_url(c.input);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.input << " -> " << got.error();
      EXPECT_EQ(*got, c.expected) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input << " -> " << *got;
      EXPECT_EQ(got.error(), c.expected) << c.input;
    }
  }
}

// A file address parses whatever follows the scheme; it is refused for its scheme, in each
// reader's own words, never with the parser's file-address complaint.
TEST(NormalizeUrl, FileAddressesAreRefusedForTheirScheme) {
  const char* inputs[] = {"file:///etc/passwd", "file://server.test/share", " FILE:///tmp/x ", "file://[::1",
                          "file://a^b/", "file://host.test:99999/"};
  for (const char* input : inputs) {
    auto desktop = DesktopEnvironmentService::normalize_url(input);
    ASSERT_FALSE(desktop.has_value()) << input << " -> " << *desktop;
    EXPECT_EQ(desktop.error(), "URL must use http or https") << input;
    auto kiosk = KioskEnvironmentService::normalize_base_url(input);
    ASSERT_FALSE(kiosk.has_value()) << input << " -> " << *kiosk;
    EXPECT_EQ(kiosk.error(), "Base URL must use http or https") << input;
  }
}

TEST(StorageKey, SegmentsOfNormalisedAddresses) {
  const UrlCase cases[] = {
      {"http://10.0.0.5:3000", "http-10-0-0-5-3000", true},
      {"http://10.0.0.5:5200", "http-10-0-0-5-5200", true},
      {"https://10.0.0.7", "https-10-0-0-7-443", true},
      {"http://10.0.0.5", "http-10-0-0-5-80", true},
      {"http://[::]:3000", "http--3000", true},
      {"wss://Robot.Local", "wss-robot-local-443", true},
      {"ftp://files.test", "ftp-files-test-21", true},
      {"foo://x.test", "Local kiosk environment URL must include a port", false},
      {"mailto:someone", "Local kiosk environment URL must include a host", false},
      {"http://", "Invalid local kiosk environment URL 'http://': empty host", false},
  };
  for (const auto& c : cases) {
    auto got = KioskEnvironmentService::storage_url_segment(c.input);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.input << " -> " << got.error();
      EXPECT_EQ(*got, c.expected) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input << " -> " << *got;
      EXPECT_EQ(got.error(), c.expected) << c.input;
    }
  }
}

TEST(StorageKey, SlugKeepsLettersAndDigitsAndFoldsEveryOtherRunIntoOneDash) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP", "http"},        {"10.0.0.5", "10-0-0-5"}, {"[::]", ""},     {"--a__b--", "a-b"},
      {"grüße.test", "gr-e-test"}, {"a  b", "a-b"},      {"", ""},         {"Z9", "z9"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(KioskEnvironmentService::slugify_storage_segment(input), expected) << input;
}

TEST(WebHost, NumericHostsFollowTheBrowserRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.1", "127.0.0.1"},      {"0x7F000001", "127.0.0.1"}, {"0177.0.0.1", "127.0.0.1"},
      {"10.0.0.5.", "10.0.0.5"},   {"4294967295", "255.255.255.255"},
      {"4294967296", "invalid IPv4 address"}, {"1.256.0.0", "invalid IPv4 address"},
      {"09.1.1.1", "invalid IPv4 address"}, {"1.2.3.x4", "1.2.3.x4"}, {"EXAMPLE.test", "example.test"},
      {"[2001:DB8::0:1]", "[2001:db8::1]"}, {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"[::ffff:1.2.3.4]", "[::ffff:102:304]"},
  };
  for (const auto& [input, expected] : cases) {
    auto got = parse_web_host(input);
    EXPECT_EQ(got.has_value() ? *got : got.error(), expected) << input;
  }
}

}  // namespace
}  // namespace studio
