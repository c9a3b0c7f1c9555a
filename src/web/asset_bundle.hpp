#pragma once
// The frontend bundle compiled into the program: every file Brotli-compressed under its
// absolute path, the script-hash list of all script files and the inline-script hashes of
// each page. The serving rules (path fallbacks, content types, per-page policy) live here
// too, free of any web-view type, so the shell only moves bytes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

struct BundleEntry {
  const char* path;  // absolute, e.g. "/index.html"
  const unsigned char* data;
  std::size_t size;  // compressed
};

struct PageScriptHashes {
  const char* page;
  const char* const* hashes;
  std::size_t count;
};

struct BundleTables {
  const BundleEntry* entries = nullptr;
  std::size_t entry_count = 0;
  const char* const* global_hashes = nullptr;
  std::size_t global_hash_count = 0;
  const PageScriptHashes* pages = nullptr;
  std::size_t page_count = 0;
};

// Generated at build time from the frontend's build output (or the fixture bundle).
const BundleTables& embedded_bundle_tables();

class AssetBundle {
 public:
  explicit AssetBundle(const BundleTables& tables);

  // Exact lookup, decompressed; an entry that fails to decompress counts as missing.
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  // The global list followed by the page's own inline-script hashes.
  std::vector<std::string> script_hashes_for_page(std::string_view page) const;
  std::vector<std::string> paths() const;

 private:
  const BundleTables& tables_;
};

struct AssetResponse {
  std::string body;
  std::string content_type;
  std::optional<std::string> policy;  // set for pages (".html")
  std::string resolved_path;
};

// "%20" and friends decoded; invalid UTF-8 sequences become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// From the bytes' signature first (not for ".svg"), else from the request path's extension;
// folders and unknown extensions are HTML.
std::string content_type_for(std::string_view request_path, std::string_view bytes);

// Resolves a request path of the program's origin: trailing "/" dropped, decoded, then the
// path, path + ".html", path + "/index.html", and finally "index.html".
std::expected<AssetResponse, std::string> serve_asset(const AssetBundle& bundle, std::string_view request_path,
                                                      std::string_view policy,
                                                      std::uint64_t (*next_nonce)() = nullptr);

}  // namespace studio
