// The release archive's two heavy steps against the system's own tools on the same files:
// unpacking a 100 MB zip of many small and a few large files (against `bsdtar -xf`), and the
// SHA-256 check of a 1 GB file (against `sha256sum`). The files sit in the page cache, so the
// figures compare the work, not the disk.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "services/process/program_runner.hpp"
#include "services/setup/release_archive.hpp"
#include "support/support.hpp"
#include "support/zip_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::ZipFixtureEntry;
using test_support::ZipMethod;

// Text-like content that deflates about as well as source code does.
std::string sample_text(std::size_t bytes, std::mt19937& random) {
  static const char* words[] = {"import ", "torch", " = ", "self.", "motor", "(", ")", "\n", "    ", "return ",
                                "calibration", "_id", "0", "1", ", ", "def ", ":", "#", "robot", "."};
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) out += words[random() % 20];
  out.resize(bytes);
  return out;
}

struct Fixtures {
  test_support::TempDir dir;
  fs::path zip = dir / "lerobot-halvex.zip";
  fs::path big = dir / "big.bin";
  std::size_t unpacked_bytes = 0;

  Fixtures() {
    std::mt19937 random(7);
    std::vector<ZipFixtureEntry> entries;
    // Many small files, like the fork's sources, and a few large ones, like bundled weights.
    for (int i = 0; i < 12000; ++i) {
      entries.push_back({"lerobot-halvex/src/pkg" + std::to_string(i / 100) + "/module" + std::to_string(i) + ".py",
                         sample_text(2000 + random() % 6000, random), ZipMethod::Deflate});
    }
    for (int i = 0; i < 3; ++i) {
      std::string blob(28u << 20, '\0');
      for (auto& c : blob) c = static_cast<char>(random());
      entries.push_back({"lerobot-halvex/assets/weights" + std::to_string(i) + ".bin", std::move(blob),
                         ZipMethod::Stored});
    }
    for (const auto& e : entries) unpacked_bytes += e.data.size();
    test_support::write_zip(zip.string(), entries);

    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (auto& c : block) c = static_cast<char>(random());
    for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

void run_or_fail(benchmark::State& state, std::vector<std::string> argv) {
  auto out = ProgramRunner::run(std::move(argv));
  if (!out || !out->status.success()) state.SkipWithError("tool failed");
}

void BM_ExtractZip(benchmark::State& state) {
  auto& f = fixtures();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.dir / "out");
    fs::create_directories(f.dir / "out");
    state.ResumeTiming();
    auto ok = LocalSetupService::extract_zip(f.zip, f.dir / "out");
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.unpacked_bytes));
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(f.zip)) / 1e6;
}
BENCHMARK(BM_ExtractZip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_BsdtarExtract(benchmark::State& state) {
  auto& f = fixtures();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.dir / "out");
    fs::create_directories(f.dir / "out");
    state.ResumeTiming();
    run_or_fail(state, {"bsdtar", "-xf", f.zip.string(), "-C", (f.dir / "out").string()});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.unpacked_bytes));
}
BENCHMARK(BM_BsdtarExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_VerifyFileSha256(benchmark::State& state) {
  auto& f = fixtures();
  auto digest = LocalSetupService::file_sha256(f.big);
  for (auto _ : state) {
    auto ok = LocalSetupService::verify_file_sha256(f.big, *digest);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(f.big)));
}
BENCHMARK(BM_VerifyFileSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_Sha256sum(benchmark::State& state) {
  auto& f = fixtures();
  for (auto _ : state) run_or_fail(state, {"sha256sum", f.big.string()});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(f.big)));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace
}  // namespace studio
