#pragma once
// The content security policy of every page the program serves, and how it is completed per
// page with the page's script hashes and fresh nonces.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace studio {

// Scripts only from the program's origin (or inline with a listed hash once completed),
// connections to the shell, loopback servers and secure endpoints, no framing, no plug-ins.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'; object-src 'none'; "
    "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost ws://localhost:* ws://127.0.0.1:* "
    "http://localhost:* http://127.0.0.1:* https://* wss://*; "
    "img-src 'self' asset: http://asset.localhost data: blob: https:; media-src 'self' data: blob:; "
    "font-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline' https://www.google.com https://www.gstatic.com; "
    "frame-src 'self' https://www.google.com; worker-src 'self' blob:;";

// Directive name to its sources, in the order written.
class PolicyDirectives {
 public:
  static PolicyDirectives parse(std::string_view policy);
  std::string to_string() const;

  // Sources of a directive; empty when it is absent.
  std::vector<std::string> sources(std::string_view directive) const;
  // Appends a source to a directive (created at the end when absent).
  void add_source(std::string_view directive, std::string source);
  bool has_source(std::string_view directive, std::string_view source) const;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> directives_;
};

// Placeholders a page may carry in its nonce attributes; each occurrence gets its own nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__STUDIO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__STUDIO_STYLE_NONCE__";

struct CompletedPage {
  std::string html;    // the page with the nonces filled in
  std::string policy;  // the header value
};

// Fills every nonce placeholder with a value from `next_nonce` and adds the nonces and the
// script hashes to script-src / style-src ('self' first when the directive lacks it).
CompletedPage complete_page_policy(std::string_view policy, std::string html,
                                   const std::vector<std::string>& script_hashes,
                                   std::uint64_t (*next_nonce)());

// A random 64-bit number from the system's cryptographic generator.
std::uint64_t random_nonce();

}  // namespace studio
