/*
 * Scans a page from left to right for inline scripts and turns bytes into the quoted hash form
 * that a content security policy lists. inline_script_texts finds each script tag, and
 * scan_attributes tells it where the tag ends and whether it has a src. The body is copied
 * unaltered, since one changed byte would change the hash.
 */
#include "common/html_scripts.hpp"

#include <openssl/evp.h>

#include <cctype>

#include "common/sha256.hpp"

namespace studio {

namespace {

// Only the text is lowered, so word must be given in lower case.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// An opening tag's attribute list, from just after the tag name to its closing '>'. Quoted
// values may hold '>'. Returns the position after '>' (npos when the tag never closes) and
// whether an attribute named "src" was seen.
std::size_t scan_attributes(std::string_view html, std::size_t pos, bool& has_src) {
  has_src = false;
  while (pos < html.size()) {
    char c = html[pos];
    if (c == '>') return pos + 1;
    if (is_space(c) || c == '/') {
      ++pos;
      continue;
    }
    std::size_t name_start = pos;
    // A stray '=' gives an empty name here, and the value branch below then steps over it, so each
    // round moves forward.
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/')
      ++pos;
    std::string_view name = html.substr(name_start, pos - name_start);
    // The name alone decides: src counts even with an empty value or none, and data-src does not
    // match.
    if (name.size() == 3 && starts_with_ci(name, 0, "src")) has_src = true;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        char quote = html[pos++];
        while (pos < html.size() && html[pos] != quote) ++pos;
        if (pos < html.size()) ++pos;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> inline_script_texts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while (pos < html.size()) {
    std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    // Script tags inside a comment are skipped with it; an unclosed comment ends the scan.
    if (html.compare(lt, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    // Seven is the length of "<script". The character after it must be a delimiter, so <scripts>
    // is passed over.
    std::size_t after_name = lt + 7;
    if (!starts_with_ci(html, lt, "<script") || after_name >= html.size() ||
        !(is_space(html[after_name]) || html[after_name] == '>' || html[after_name] == '/')) {
      pos = lt + 1;
      continue;
    }
    bool has_src = false;
    std::size_t body = scan_attributes(html, after_name, has_src);
    if (body == std::string_view::npos) break;
    // Script data ends at the first "</script" followed by a delimiter, whatever it is inside.
    std::size_t end = body;
    for (;;) {
      end = html.find("</", end);
      if (end == std::string_view::npos) break;
      std::size_t next = end + 8;
      if (starts_with_ci(html, end, "</script") &&
          (next >= html.size() || is_space(html[next]) || html[next] == '>' || html[next] == '/'))
        break;
      end += 2;
    }
    // A script that is never closed runs to the end of the page.
    if (end == std::string_view::npos) end = html.size();
    if (!has_src && end > body) scripts.emplace_back(html.substr(body, end - body));
    pos = end;
  }
  return scripts;
}

std::string csp_sha256_source(std::string_view bytes) {
  const auto digest = Sha256().update(bytes).digest();
  // For the 32-byte digest this is 4 * 11 + 1 = 45: 44 Base64 characters and the NUL that
  // EVP_EncodeBlock appends; n leaves the NUL out.
  unsigned char encoded[4 * ((digest.size() + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

}  // namespace studio
