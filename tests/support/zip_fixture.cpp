/*
 * Builds ZIP archives in memory, byte by byte, so tests choose each entry's method, name and Unix
 * mode. make_zip() packs each entry, appends its local header and data to the output and gathers
 * the matching directory record on the side; the directory and the end record follow once the
 * entries are written. Sizes and offsets are 32-bit and entry counts 16-bit, with no ZIP64
 * records.
 */
#include "zip_fixture.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <fstream>
#include <stdexcept>

namespace studio::test_support {

namespace {

// ZIP numbers are little-endian: 0x5821 is written as 21 58. Bits above the low 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string deflate_raw(const std::string& data) {
  z_stream z{};
  // Negative window bits give a raw deflate stream without zlib header or checksum, which is what
  // a ZIP entry holds.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The whole input goes in one call, so the buffer must hold the complete result; anything but
  // Z_STREAM_END means it did not finish.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string bzip2(const std::string& data) {
  // Room for input that grows when packed: 1000 bytes get 1000 + 10 + 700 = 1710. The call then
  // sets size to the length used.
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 700);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 30) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(size);
  return out;
}

std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

}  // namespace

std::string make_zip(const std::vector<ZipFixtureEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    std::string packed;
    // The version a reader needs, times ten: 20 is 2.0, and bzip2 asks for 4.6.
    std::uint16_t version = 20;
    switch (e.method) {
      case ZipMethod::Stored: packed = e.data; version = 10; break;
      case ZipMethod::Deflate: packed = deflate_raw(e.data); break;
      case ZipMethod::Bzip2: packed = bzip2(e.data); version = 46; break;
      case ZipMethod::Zstd: packed = zstd(e.data); version = 63; break;
    }
    // The checksum covers the unpacked data, whatever the method.
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Taken before the local header is appended, as the directory record must point at that
    // header's first byte.
    auto offset = static_cast<std::uint32_t>(out.size());
    auto method = static_cast<std::uint16_t>(e.method);
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, 0);  // flags
    put16(out, method);
    put16(out, 0);       // time
    // DOS date: (2024 - 1980) << 9 | 1 << 5 | 1 is 0x5821, 1 January 2024.
    put16(out, 0x5821);  // date
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(packed.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += packed;

    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 63u);  // made on Unix
    put16(central, version);
    put16(central, 0);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode takes the upper half: 0100644 (0x81a4) becomes 0x81a40000. A name ending in
    // '/' also gets the DOS directory bit.
    std::uint32_t external = e.unix_mode << 16;
    if (!e.name.empty() && e.name.back() == '/') external |= 0x10;
    put32(central, external);
    put32(central, offset);
    central += e.name;
  }
  // Must be read before the directory is appended, since the end record names where it begins.
  auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count on this disk and the total are equal, as there is one disk. With no entries the
  // archive is just this 22-byte record.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

void write_zip(const std::string& path, const std::vector<ZipFixtureEntry>& entries) {
  // The parent folder must exist already; an existing file is replaced.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << make_zip(entries);
}

}  // namespace studio::test_support
