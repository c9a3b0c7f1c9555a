/*
 * Answers page requests from a table of Brotli-compressed files built into the program.
 * serve_asset turns the request path into a list of candidate names, takes the first that
 * AssetBundle::get can find and decompress, and picks a content type from the bytes and the
 * requested extension. HTML pages then pass through complete_page_policy with their script hashes,
 * which yields the final page text and its policy; other files go out as they are. Bundle keys
 * start with '/', and lookups are exact and case-sensitive.
 */
#include "web/asset_bundle.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "common/text.hpp"
#include "web/content_security_policy.hpp"

namespace studio {

namespace {

// A linear scan; if a path were listed twice, the first entry would win.
const BundleEntry* find_entry(const BundleTables& t, std::string_view path) {
  for (std::size_t i = 0; i < t.entry_count; ++i)
    if (path == t.entries[i].path) return &t.entries[i];
  return nullptr;
}

// Gives nothing when the decoder cannot be created or the data is damaged or cut short.
std::optional<std::string> decompress(const BundleEntry& entry) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = entry.size;
  const std::uint8_t* next_in = entry.data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The unpacked size is not known beforehand, so the buffer grows for as long as the decoder asks
  // for room. Data that ends early reports a need for input instead, which leaves the loop and
  // counts as failure.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t old = out.size();
    // Grows by three times the packed size but at least 64 KiB: a 10,000-byte entry gets 65,536
    // bytes, a 100,000-byte one 300,000. Resizing may move the buffer, so `next_out` is worked out
    // again on each turn.
    out.resize(old + std::max<std::size_t>(64 * 1024, entry.size * 3));
    std::size_t available_out = out.size() - old;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + old);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Drops the unwritten tail, so that the next turn continues right after the last real byte.
    out.resize(out.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// The environment is read once, at the first call; later changes have no effect. Unset, empty and
// "0" all mean off.
bool debug_assets() {
  static const bool on = [] {
    const char* v = std::getenv("HALVEX_DEBUG_ASSETS");
    return v && *v && std::string_view(v) != "0";
  }();
  return on;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The directory part is cut off first, so a dot in "/v1.2/readme" is not taken for an extension.
// "/img/Logo.PNG" gives "png".
std::string lower_extension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii_lowercase(std::string(name.substr(dot + 1)));
}

// The sv literals carry their length, so signatures with zero bytes are compared in full; plain C
// strings would end at the first zero.
std::optional<std::string_view> type_from_signature(std::string_view b) {
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
  };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  // RIFF is a container for several formats; the name at offset 8 tells which one it holds.
  if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return "image/webp";
  if (starts("\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts("BM"sv) && b.size() > 14) return "image/bmp";
  if (starts("wOFF"sv)) return "font/woff";
  if (starts("wOF2"sv)) return "font/woff2";
  if (starts("\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts("OTTO"sv)) return "font/otf";
  if (starts("%PDF-"sv)) return "application/pdf";
  // Split in two because "\x00a" would be read as one hex escape that swallows the 'a'.
  if (starts("\x00" "asm"sv)) return "application/wasm";
  if (starts("ftyp"sv, 4)) return "video/mp4";
  if (starts("\x1f\x8b"sv)) return "application/gzip";
  if (starts("PK\x03\x04"sv)) return "application/zip";
  return std::nullopt;
}

}  // namespace

AssetBundle::AssetBundle(const BundleTables& tables) : tables_(tables) {}

std::optional<std::string> AssetBundle::get(std::string_view path) const {
  const BundleEntry* e = find_entry(tables_, path);
  if (!e) return std::nullopt;
  return decompress(*e);
}

bool AssetBundle::contains(std::string_view path) const { return find_entry(tables_, path) != nullptr; }

// Global hashes come first, then those of the first matching page. `page` is the resolved key with
// its leading slash; a page without a record gets the global hashes alone.
std::vector<std::string> AssetBundle::script_hashes_for_page(std::string_view page) const {
  std::vector<std::string> out(tables_.global_hashes, tables_.global_hashes + tables_.global_hash_count);
  for (std::size_t i = 0; i < tables_.page_count; ++i)
    if (page == tables_.pages[i].page) {
      out.insert(out.end(), tables_.pages[i].hashes, tables_.pages[i].hashes + tables_.pages[i].count);
      break;
    }
  return out;
}

std::vector<std::string> AssetBundle::paths() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < tables_.entry_count; ++i) out.emplace_back(tables_.entries[i].path);
  return out;
}

// "%20" becomes 2 * 16 + 0 = 32, a space. A '%' without two hex digits after it stays as it is, so
// "%zz" passes through unchanged.
std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // UTF-8 is checked only after all bytes are joined, since one character may span several
  // escapes, as in "%C3%A9".
  return lossy_utf8(bytes);
}

// The signature wins over the extension, except for svg, which goes by its extension. Unknown or
// missing extensions count as HTML, which suits page addresses such as "/about".
std::string content_type_for(std::string_view request_path, std::string_view bytes) {
  std::string ext = lower_extension(request_path);
  if (ext != "svg")
    if (auto t = type_from_signature(bytes)) return std::string(*t);
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  if (ext == "bin") return "application/octet-stream";
  return "text/html";
}

std::expected<AssetResponse, std::string> serve_asset(const AssetBundle& bundle, std::string_view request_path,
                                                      std::string_view policy, std::uint64_t (*next_nonce)()) {
  const auto started = std::chrono::steady_clock::now();
  std::string_view trimmed = request_path;
  // Removes one slash, before decoding, so an encoded "%2F" at the end stays. "/" becomes empty
  // and thus the start page.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode_lossy(trimmed);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  // "/docs" tries "/docs", "/docs.html", "/docs/index.html" and last "/index.html". An unknown
  // path therefore gets the start page, and the error below arises only when that cannot be read
  // either.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  std::optional<std::string> body;
  std::string resolved;
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    resolved = "/" + candidates[i];
    body = bundle.get(resolved);
    if (body) break;
    if (debug_assets() && i + 1 < std::size(candidates))
      std::cout << "asset " << resolved << " not found; trying /" << candidates[i + 1] << std::endl;
  }
  if (!body) {
    std::cerr << "asset not found: " << request_path << std::endl;
    return std::unexpected("asset not found: " + std::string(request_path));
  }

  AssetResponse response;
  // Must run before the body is moved from below. It uses the requested path, while the HTML test
  // after it uses the resolved one.
  response.content_type = content_type_for(request_path, *body);
  response.resolved_path = resolved;
  if (ends_with(resolved, ".html")) {
    // A null `next_nonce` selects random_nonce; passing a function lets the caller control the
    // nonces.
    auto completed = complete_page_policy(policy, std::move(*body), bundle.script_hashes_for_page(resolved),
                                          next_nonce ? next_nonce : &random_nonce);
    response.body = std::move(completed.html);
    response.policy = std::move(completed.policy);
  } else {
    response.body = std::move(*body);
  }
  // What each request costs the main thread (decompression and, for pages, the policy).
  if (debug_assets())
    std::cout << "asset " << resolved << " served in "
              << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count()
              << " us, " << response.body.size() << " bytes" << std::endl;
  return response;
}

}  // namespace studio
