// Build tool: packs a folder of frontend files into the program. Every file is compressed
// with Brotli into one blob that the generated C++ source pulls in with .incbin, next to the
// path table, the hash of every script file and the inline-script hashes of every page.
//
//   bundle-packer --input DIR --output-dir DIR --symbol NAME [--tables-function NAME]
//
// The tables are returned by `embedded_bundle_tables()` unless another function name is given
// (a test links a bundle of its own beside the program's).
//
// Writes NAME.bin and NAME.cpp; when neither the input nor the packer changed since the last
// run, touches nothing so the build does not recompile.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/html_scripts.hpp"
#include "common/sha256.hpp"

namespace fs = std::filesystem;

namespace {

// Reads in binary so hashes and sizes match the bytes on disk. A file that cannot be opened gives
// an empty string, which the check on the packer's own executable relies on.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Equal content returns before anything is written, which keeps the file's modification time. New
// content goes to a ".tmp" sibling that is then renamed over the target; the inner block closes
// the stream first, so buffered bytes are flushed before the rename.
bool write_if_changed(const fs::path& p, const std::string& content) {
  if (fs::exists(p) && read_all(p) == content) return false;
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << content;
    if (!out) return false;
  }
  fs::rename(tmp, p);
  return true;
}

// Quotes text as a C++ string literal. Bytes outside printable ASCII become three-digit octal
// escapes, which end after three digits, so a newline followed by "1" becomes \0121 and still
// reads as two characters. Escaping '?' prevents trigraphs. The loop variable is unsigned because
// a negative char would print as a much longer octal number.
std::string c_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}


bool ends_with(const std::string& s, std::string_view suffix) {
  // The size test must come first: the subtraction is unsigned and would wrap for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One file held in memory from the scan to the end, so the fingerprint and the packed data come
// from the same read.
struct InputFile {
  std::string path;  // "/a/b.html"
  fs::path source;
  std::string bytes;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path input, output_dir;
  std::string symbol, tables_function = "embedded_bundle_tables";
  // Options are flag and value pairs; the bound keeps argv[i + 1] in range.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--input") input = argv[i + 1];
    else if (a == "--output-dir") output_dir = argv[i + 1];
    else if (a == "--symbol") symbol = argv[i + 1];
    else if (a == "--tables-function") tables_function = argv[i + 1];
  }
  if (input.empty() || output_dir.empty() || symbol.empty()) {
    std::cerr << "usage: bundle-packer --input DIR --output-dir DIR --symbol NAME\n";
    return 2;
  }
  if (!fs::is_directory(input)) {
    std::cerr << "bundle-packer: not a folder: " << input << "\n";
    return 1;
  }
  if (!fs::exists(input / "index.html")) {
    std::cerr << "bundle-packer: " << input << " has no index.html (the start page)\n";
    return 1;
  }

  std::vector<InputFile> files;
  for (const auto& e : fs::recursive_directory_iterator(input)) {
    if (!e.is_regular_file()) continue;
    // Gives a path relative to the input folder with forward slashes; the added leading slash
    // turns DIR/a/b.html into "/a/b.html".
    std::string rel = fs::relative(e.path(), input).generic_string();
    files.push_back(InputFile{"/" + rel, e.path(), read_all(e.path())});
  }
  // Directory iteration has no fixed order. Sorting makes the fingerprint, blob offsets and tables
  // the same for the same files.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

  studio::Sha256 fingerprint_digest;
  // The packer itself is an input: a changed packer (its hashing, its tables) must re-pack
  // even when the frontend's files are the same.
  const std::string packer = read_all("/proc/self/exe");
  if (packer.empty()) {
    std::cerr << "bundle-packer: cannot read its own executable\n";
    return 1;
  }
  fingerprint_digest.update(packer);
  for (const auto& f : files) {
    std::string size = std::to_string(f.bytes.size());
    // The + 1 hashes the string's terminating null as a separator, so path "/a" with size "12"
    // cannot be confused with "/a1" and "2". The size in turn marks where the file's bytes end.
    fingerprint_digest.update(f.path.data(), f.path.size() + 1);
    fingerprint_digest.update(size.data(), size.size() + 1);
    fingerprint_digest.update(f.bytes);
  }
  // The function name appears in the generated source, so changing it has to force a new pack.
  fingerprint_digest.update(tables_function.data(), tables_function.size() + 1);
  std::string fingerprint = "// bundle fingerprint v3 " + fingerprint_digest.hex() + "\n";

  fs::create_directories(output_dir);
  fs::path cpp_path = output_dir / (symbol + ".cpp");
  fs::path blob_path = output_dir / (symbol + ".bin");
  // Both outputs must exist, because the source includes the blob when it is assembled. getline
  // strips the newline, so it is put back before comparing; the fingerprint therefore has to
  // remain the first line of the generated source.
  if (fs::exists(cpp_path) && fs::exists(blob_path)) {
    std::ifstream in(cpp_path);
    std::string first;
    std::getline(in, first);
    if (first + "\n" == fingerprint) return 0;
  }

  std::string blob;
  std::ostringstream entries, pages, page_lists, globals;
  std::size_t page_count = 0, global_count = 0, plain_total = 0;
  for (const auto& f : files) {
    std::string compressed(BrotliEncoderMaxCompressedSize(f.bytes.size()) + 16, '\0');
    // Passed in as the buffer's capacity and changed by the encoder to the number of bytes
    // produced; only that many are appended to the blob.
    std::size_t out_size = compressed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, f.bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(f.bytes.data()), &out_size,
                               reinterpret_cast<std::uint8_t*>(compressed.data()))) {
      std::cerr << "bundle-packer: compression failed for " << f.path << "\n";
      return 1;
    }
    // Must run before the append, while blob.size() is still this file's offset. If the first file
    // compresses to 100 bytes, it gets offset 0 and the second gets 100.
    entries << "    {" << c_literal(f.path) << ", " << symbol << "_blob + " << blob.size() << ", " << out_size
            << "},\n";
    blob.append(compressed.data(), out_size);
    plain_total += f.bytes.size();

    if (ends_with(f.path, ".js") || ends_with(f.path, ".mjs")) {
      globals << "    " << c_literal(studio::csp_sha256_source(f.bytes)) << ",\n";
      ++global_count;
    }
    if (ends_with(f.path, ".html")) {
      auto scripts = studio::inline_script_texts(f.bytes);
      // The number counts pages, with or without scripts, so list names are unique but may skip:
      // if only the second page has inline scripts, its list is kPage1.
      std::string list = "kPage" + std::to_string(page_count);
      // C++ has no zero-length arrays, so a page without inline scripts gets a null pointer and a
      // count of 0.
      if (scripts.empty()) {
        pages << "    {" << c_literal(f.path) << ", nullptr, 0},\n";
      } else {
        page_lists << "const char* const " << list << "[] = {\n";
        for (const auto& s : scripts) page_lists << "    " << c_literal(studio::csp_sha256_source(s)) << ",\n";
        page_lists << "};\n";
        pages << "    {" << c_literal(f.path) << ", " << list << ", " << scripts.size() << "},\n";
      }
      ++page_count;
    }
  }

  // Made absolute because .incbin would otherwise depend on the directory the assembler runs in.
  std::string blob_abs = fs::absolute(blob_path).string();
  std::ostringstream cpp;
  // The symbol is part of the section and label names, which lets two bundles be linked into one
  // program. .previous returns the assembler to the section it was in, so the compiler's own
  // output is not misplaced.
  cpp << fingerprint << "// Generated by bundle-packer from " << fs::absolute(input).string() << ": " << files.size()
      << " files, " << plain_total << " bytes plain, " << blob.size() << " bytes compressed.\n"
      << "#include \"web/asset_bundle.hpp\"\n\n"
      << "__asm__(\".section .rodata." << symbol << ",\\\"a\\\"\\n\"\n"
      << "        \".balign 16\\n\"\n"
      << "        \".global " << symbol << "_blob\\n\"\n"
      << "        \"" << symbol << "_blob:\\n\"\n"
      << "        \".incbin \\\"" << blob_abs << "\\\"\\n\"\n"
      << "        \".byte 0\\n\"\n"
      << "        \".previous\\n\");\n"
      << "extern \"C\" const unsigned char " << symbol << "_blob[];\n\n"
      << "namespace studio {\nnamespace {\n\n"
      << "const BundleEntry kEntries[] = {\n" << entries.str() << "};\n\n";
  // Left out when empty, as an empty array would not compile; kTables then holds nullptr and 0.
  if (global_count) cpp << "const char* const kGlobalHashes[] = {\n" << globals.str() << "};\n\n";
  cpp << page_lists.str() << "\n";
  if (page_count) cpp << "const PageScriptHashes kPages[] = {\n" << pages.str() << "};\n\n";
  cpp << "const BundleTables kTables{kEntries, " << files.size() << ", "
      << (global_count ? "kGlobalHashes" : "nullptr") << ", " << global_count << ", "
      << (page_count ? "kPages" : "nullptr") << ", " << page_count << "};\n\n"
      << "}  // namespace\n\n"
      << "const BundleTables& " << tables_function << "() { return kTables; }\n\n"
      << "}  // namespace studio\n";

  // The blob goes first: if the run stops between the two writes, the source still carries the old
  // fingerprint and the next run packs again.
  write_if_changed(blob_path, blob);
  write_if_changed(cpp_path, cpp.str());
  std::cout << "bundle-packer: " << files.size() << " files, " << plain_total << " -> " << blob.size()
            << " bytes\n";
  return 0;
}
