#pragma once
// Zip archives made by the tests, entry by entry, with the compression method, the Unix mode
// and the raw name chosen freely (traversal names, links), so every case the unpacker must
// handle can be built without an external tool.
#include <cstdint>
#include <string>
#include <vector>

namespace studio::test_support {

enum class ZipMethod : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

struct ZipFixtureEntry {
  std::string name;  // a trailing "/" makes a directory entry
  std::string data;  // for a symbolic link: its target
  ZipMethod method = ZipMethod::Stored;
  std::uint32_t unix_mode = 0100644;  // 0120777 for a symbolic link, 040755 for a directory
};

std::string make_zip(const std::vector<ZipFixtureEntry>& entries);
void write_zip(const std::string& path, const std::vector<ZipFixtureEntry>& entries);

}  // namespace studio::test_support
