/*
 * Turns a policy text into an ordered list of directives, extends it for one page and writes it
 * back as a header value. complete_page_policy drives this: it swaps the placeholders in the HTML
 * for numbers, then lists the same numbers and the script hashes under script-src and style-src.
 * The returned HTML and policy belong together, since a browser matches the nonces of one against
 * the other.
 */
#include "web/content_security_policy.hpp"

#include <openssl/rand.h>

#include <random>

namespace studio {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    // Blanks at the end of the text leave start at its size, so no empty word is added.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Replaces each occurrence of `placeholder` with its own nonce; returns the nonces used.
std::vector<std::uint64_t> fill_placeholders(std::string& html, std::string_view placeholder,
                                             std::uint64_t (*next_nonce)()) {
  std::vector<std::uint64_t> nonces;
  std::size_t pos = 0;
  while ((pos = html.find(placeholder, pos)) != std::string::npos) {
    std::uint64_t nonce = next_nonce();
    std::string text = std::to_string(nonce);
    html.replace(pos, placeholder.size(), text);
    // The search goes on behind the inserted digits, so the text just written is not scanned
    // again.
    pos += text.size();
    nonces.push_back(nonce);
  }
  return nonces;
}

void add_nonces_and_hashes(PolicyDirectives& policy, std::string_view directive,
                           const std::vector<std::uint64_t>& nonces, const std::vector<std::string>& hashes) {
  // With nothing to add, the directive stays as written. This matters for 'unsafe-inline', which
  // browsers ignore once a nonce or hash stands beside it.
  if (nonces.empty() && hashes.empty()) return;
  // A directive created here no longer falls back on default-src, so without 'self' the origin's
  // own files would be blocked.
  if (!policy.has_source(directive, "'self'")) policy.add_source(directive, "'self'");
  for (auto n : nonces) policy.add_source(directive, "'nonce-" + std::to_string(n) + "'");
  for (const auto& h : hashes) policy.add_source(directive, h);
}

}  // namespace

PolicyDirectives PolicyDirectives::parse(std::string_view policy) {
  PolicyDirectives out;
  std::size_t start = 0;
  // The last piece ends at size(), which sets start to size() + 1 and ends the loop. For "a; b"
  // (size 4), start runs 0, 2, 5. Empty pieces, as after a closing ';', yield no directive.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_blanks(policy.substr(start, end - start));
    if (!words.empty()) {
      std::string name = words.front();
      words.erase(words.begin());
      out.directives_.emplace_back(std::move(name), std::move(words));
    }
    start = end + 1;
  }
  return out;
}

std::string PolicyDirectives::to_string() const {
  std::string text;
  for (const auto& [name, sources] : directives_) {
    if (!text.empty()) text += ' ';
    text += name;
    for (const auto& s : sources) text += ' ' + s;
    text += ';';
  }
  return text;
}

std::vector<std::string> PolicyDirectives::sources(std::string_view directive) const {
  for (const auto& [name, sources] : directives_)
    if (name == directive) return sources;
  return {};
}

// The first directive of that name receives the source, as browsers ignore later duplicates.
void PolicyDirectives::add_source(std::string_view directive, std::string source) {
  for (auto& [name, sources] : directives_)
    if (name == directive) {
      sources.push_back(std::move(source));
      return;
    }
  directives_.emplace_back(std::string(directive), std::vector<std::string>{std::move(source)});
}

bool PolicyDirectives::has_source(std::string_view directive, std::string_view source) const {
  for (const auto& [name, sources] : directives_)
    if (name == directive)
      for (const auto& s : sources)
        if (s == source) return true;
  return false;
}

CompletedPage complete_page_policy(std::string_view policy, std::string html,
                                   const std::vector<std::string>& script_hashes,
                                   std::uint64_t (*next_nonce)()) {
  auto directives = PolicyDirectives::parse(policy);
  auto script_nonces = fill_placeholders(html, kScriptNoncePlaceholder, next_nonce);
  auto style_nonces = fill_placeholders(html, kStyleNoncePlaceholder, next_nonce);
  add_nonces_and_hashes(directives, "script-src", script_nonces, script_hashes);
  add_nonces_and_hashes(directives, "style-src", style_nonces, {});
  return CompletedPage{std::move(html), directives.to_string()};
}

std::uint64_t random_nonce() {
  std::uint64_t value = 0;
  // RAND_bytes returns 1 on success only. Otherwise two draws of the system's random device fill
  // the number, the first shifted into the upper 32 bits.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    std::random_device device;
    value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  return value;
}

}  // namespace studio
