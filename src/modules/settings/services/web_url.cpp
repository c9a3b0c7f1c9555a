/*
 * Turns a typed address into a WebUrl, or into a short description of why it is refused.
 * parse_web_url cleans the text, takes off the scheme, cuts out user info, host and port, and has
 * parse_web_host bring the host to its final form. That host decides between IPv6, IPv4 and a
 * domain name. The address is then put together again from the checked pieces and given to
 * parse_url, which supplies user, password, path, query and fragment. WebUrl::serialize writes the
 * parts back as one text.
 */
#include "modules/settings/services/web_url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "services/http/http_client.hpp"

namespace studio {

namespace {

constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidDomainName = "invalid international domain name";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kRelativeUrl = "relative URL without a base";
constexpr std::string_view kTooLong = "URLs more than 4 GB are not supported";

std::unexpected<std::string> failure(std::string_view description) {
  return std::unexpected(std::string(description));
}

// "file" has no default port but still counts as special, so parse_web_url has to name it
// separately.
bool is_special(std::string_view scheme) { return default_port_of(scheme).has_value() || scheme == "file"; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The character must have passed is_ascii_hex; anything else reaches the last line and gives a
// meaningless number.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "%" without two hexadecimal
// digits after it is kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Forbidden domain code points of the URL standard (the ASCII ones; others are IDNA's concern).
bool is_forbidden_domain_character(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is ignored, as in "1.2.3.4.". A text without dots keeps its single part even
  // when that is empty, so the result has at least one part and back() is valid.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Decides from the last part alone whether the host has to be an IPv4 address. "1.2.3.foo" stays a
// domain, while "foo.1" goes to parse_ipv4 and fails there. "foo.09" counts as well, though 09 is
// not valid octal, so it is refused and not taken for a name.
bool ends_in_a_number(std::string_view host) {
  std::string_view last = split_dots(host).back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_ascii_hex(c)) return false;
    return true;
  }
  return false;
}

// One part of a numeric IPv4 host: decimal, "0x" hexadecimal or "0" octal. Values beyond
// 32 bits saturate; the range checks refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // Only the prefix is removed, so "0x" alone is the number 0. A single "0" is too short for
  // either prefix and is read as decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Capping inside the loop keeps the value from wrapping round 64 bits however long the part
    // is, and 2^33 is still above the largest limit in parse_ipv4.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 4) return failure(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return failure(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return failure(kInvalidIpv4);
  // The last number fills all the bytes the earlier ones leave over: the limit is 2^32 for one
  // part, 2^24 for two, 2^16 for three and 256 for four.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return failure(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// Lower-case hexadecimal pieces, the first longest run of two or more zero pieces as "::".
std::expected<std::string, std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  // A zone, as in "fe80::1%eth0", is refused here and not left to inet_pton.
  if (text.find('%') != std::string::npos || ::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
    return failure(kInvalidIpv6);
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // Starting the length at 1 leaves a lone zero piece written as "0", and the strict comparison
  // below keeps the first of two equally long runs.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written one colon, so a second is enough unless the
      // run comes first. In "2001:db8:0:0:0:0:0:1" the run starts at piece 2 and is 5 long, so i
      // moves to 6, the loop goes on with piece 7, and the result is "[2001:db8::1]".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ":";
  }
  return out + "]";
}

// UTS #46 processing as browsers do it (non-transitional), through libidn2.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  char* ascii = nullptr;
  if (idn2_to_ascii_8z(domain.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK || !ascii)
    return failure(kInvalidDomainName);
  // libidn2 allocated the buffer, so the text is copied out before idn2_free releases it.
  std::string out(ascii);
  idn2_free(ascii);
  return ascii_lowercase(out);
}

// Bytes a browser percent-encodes in a path or query of a special URL.
std::string percent_encode_rest(std::string_view rest) {
  std::string out;
  bool in_query = false, in_fragment = false;
  for (unsigned char c : rest) {
    if (c == '#') in_fragment = true;
    if (c == '?' && !in_fragment) in_query = true;
    // "%" is not in this set, so an escape already typed, such as "%20", is not escaped a second
    // time.
    bool encode = c < 0x21 || c >= 0x7F || c == '"' || c == '<' || c == '>' || (c == '`' && !in_query) ||
                  (c == '\'' && in_query && !in_fragment) || (c == '{' && !in_query) || (c == '}' && !in_query);
    // Only in the path does a backslash stand for a slash; after "?" or "#" it stays as typed.
    if (c == '\\' && !in_query && !in_fragment) {
      out.push_back('/');
      continue;
    }
    if (encode) out += fmt::format("%{:02X}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

// Puts the client parser's failures into the wording used here. The default case returns a view
// into the failure itself, which must therefore outlive the result.
std::string_view url_error_description(const UrlParseFailure& failure) {
  switch (failure.error) {
    case UrlParseError::NoHost: return kEmptyHost;
    case UrlParseError::BadPort: return kInvalidPort;
    case UrlParseError::BadIpv6: return kInvalidIpv6;
    case UrlParseError::BadHostname: return kInvalidDomainCharacter;
    case UrlParseError::BadScheme: return kRelativeUrl;
    default: return failure.text;
  }
}

}  // namespace

// Compares exactly, so the scheme must already be in lower case.
std::optional<std::uint16_t> default_port_of(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<std::string, std::string> parse_web_host(std::string_view host) {
  if (host.empty()) return failure(kEmptyHost);
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return failure(kInvalidIpv6);
    return parse_ipv6(host.substr(1, host.size() - 2));
  }
  // Decoding comes before the checks, so an escaped character is judged like a plain one: "a%2Fb"
  // becomes "a/b" and is refused, while "ex%41mple.com" ends as "example.com".
  std::string domain = percent_decode(host);
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    domain = ascii_lowercase(domain);
  } else {
    // Escapes can decode to arbitrary bytes, so the encoding is checked before libidn2 reads the
    // text as UTF-8.
    if (!is_valid_utf8(domain)) return failure(kInvalidDomainName);
    auto converted = domain_to_ascii(domain);
    if (!converted) return converted;
    domain = *converted;
  }
  if (domain.empty()) return failure(kEmptyHost);
  for (unsigned char c : domain)
    if (is_forbidden_domain_character(c)) return failure(kInvalidDomainCharacter);
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

std::expected<WebUrl, std::string> parse_web_url(std::string_view input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return failure(kTooLong);
  // Browsers drop tabs and line breaks anywhere, and C0 controls and blanks at either end.
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.back())) text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && is_c0_or_space(text[lead])) ++lead;
  text.erase(0, lead);

  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(text[0])) return failure(kRelativeUrl);
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return failure(kRelativeUrl);
  }
  WebUrl url;
  url.scheme = ascii_lowercase(text.substr(0, colon));
  // This and the pieces cut from it below are views into text, which must not change from here on.
  std::string_view after_scheme = std::string_view(text).substr(colon + 1);

  // Schemes the program never accepts, file among them (any text after "file:" is an address):
  // no more than the scheme and a host, if the parser finds one.
  if (!is_special(url.scheme) || url.scheme == "file") {
    // A failed parse is no error here; the host simply stays absent.
    if (auto parsed = parse_url(text); parsed && !parsed->host.empty()) url.host = parsed->host;
    url.path = "";
    return url;
  }

  // Authority: after any number of slashes (either way round), up to the path, query or fragment.
  std::size_t start = 0;
  while (start < after_scheme.size() && (after_scheme[start] == '/' || after_scheme[start] == '\\')) ++start;
  std::size_t end = after_scheme.find_first_of("/\\?#", start);
  if (end == std::string_view::npos) end = after_scheme.size();
  std::string_view authority = after_scheme.substr(start, end - start);
  std::string_view rest = after_scheme.substr(end);

  // The last "@" divides, so in "a@b@host" the host is "host" and the rest is user info.
  auto at = authority.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);

  std::string_view raw_host = host_port, raw_port;
  bool has_port_separator = false;
  // Colons inside the brackets belong to the address, so a port is looked for only after the "]".
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return failure(kInvalidIpv6);
    raw_host = host_port.substr(0, close + 1);
    std::string_view tail = host_port.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return failure(kInvalidIpv6);
      has_port_separator = true;
      raw_port = tail.substr(1);
    }
  } else if (auto sep = host_port.find(':'); sep != std::string_view::npos) {
    raw_host = host_port.substr(0, sep);
    raw_port = host_port.substr(sep + 1);
    has_port_separator = true;
  }
  if (raw_host.empty()) return failure(kEmptyHost);
  auto host = parse_web_host(raw_host);
  if (!host) return std::unexpected(host.error());
  url.host = *host;

  // A colon with nothing after it is accepted and leaves the port absent.
  if (has_port_separator && !raw_port.empty()) {
    std::uint32_t port = 0;
    for (char c : raw_port) {
      if (!is_ascii_digit(c)) return failure(kInvalidPort);
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps the sum at 655359 or below, so it cannot overflow however
      // long the port is. Leading zeros add nothing: "00080" is 80.
      if (port > 65535) return failure(kInvalidPort);
    }
    if (port != default_port_of(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }

  // User info, path and query: the client's parser removes dot segments and splits them; the
  // host it sees is the one already checked above.
  std::string candidate = url.scheme + "://";
  if (!userinfo.empty()) candidate += percent_encode_rest(userinfo) + "@";
  candidate += *url.host;
  if (url.port) candidate += ":" + std::to_string(*url.port);
  candidate += percent_encode_rest(rest);
  auto parsed = parse_url(candidate);
  if (!parsed) return failure(url_error_description(parsed.error()));
  // Host and port are not taken back from the parser; the values set above stand.
  url.username = parsed->user;
  url.password = parsed->password;
  url.path = parsed->path.empty() ? "/" : parsed->path;
  // The parser forgets a lone "?" or "#"; browsers keep an empty query and fragment.
  auto question = rest.find('?');
  auto hash = rest.find('#');
  // A "?" after the "#" is part of the fragment, so "/a#b?c" has no query.
  if (question != std::string_view::npos && (hash == std::string_view::npos || question < hash))
    url.query = parsed->query.value_or("");
  if (hash != std::string_view::npos) url.fragment = parsed->fragment.value_or("");
  return url;
}

std::string WebUrl::serialize(bool with_fragment) const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a user name is still written, as ":" and the password before the "@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (with_fragment && fragment) out += "#" + *fragment;
  return out;
}

}  // namespace studio
