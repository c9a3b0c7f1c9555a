#pragma once
// Parsing of web addresses typed by an operator, by the rules browsers use: the HTTP client's
// parser splits the address; the host rules it does not apply (numeric IPv4 hosts, forbidden domain characters,
// IPv6 serialisation) are applied here. Failures carry the standard's descriptions: "empty host",
// "invalid international domain name", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "relative URL without a base",
// "URLs more than 4 GB are not supported".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

struct WebUrl {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: lower-case domain, dotted IPv4, [IPv6]
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;                   // "/" when empty
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  // The address as browsers write it; the fragment is left out when asked.
  std::string serialize(bool with_fragment = true) const;
};

std::expected<WebUrl, std::string> parse_web_url(std::string_view text);

// The host rules alone, on a host as it stands between "//" and the port: the serialised host
// or the failure's description.
std::expected<std::string, std::string> parse_web_host(std::string_view host);

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port_of(std::string_view scheme);

}  // namespace studio
