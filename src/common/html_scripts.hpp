#pragma once
// Inline script texts of an HTML page and their content-security-policy hash sources. Used
// by the bundle packer at build time and by the tests that check what it produced, so this
// file depends on nothing but OpenSSL and the digest beside it.
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// The text of every non-empty inline <script> element (no src attribute), in document order,
// exactly as written in the page: that is what a web view hashes.
std::vector<std::string> inline_script_texts(std::string_view html);

// "'sha256-" + Base64 (standard alphabet, padded) of the SHA-256 digest + "'".
std::string csp_sha256_source(std::string_view bytes);

}  // namespace studio
