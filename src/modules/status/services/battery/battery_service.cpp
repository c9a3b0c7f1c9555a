/*
 * Answers a request for the battery reading, running the battery program only when the cached
 * reading is too old. The output of a successful run is checked for UTF-8 and parsed, then either
 * cached or, if the charge is zero at a healthy voltage, mended from an earlier reading. A run
 * that times out falls back on the cache. One mutex guards the cache and is free while the program
 * runs, so two callers may run the program at the same time.
 */
#include "modules/status/services/battery/battery_service.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/application.hpp"
#include "modules/status/services/battery/battery_program.hpp"
#include "services/directory/directory_service.hpp"

namespace studio {
namespace {

// In volts. The comparison is strict, so a zero charge at exactly 11.5 is accepted as an empty
// pack.
constexpr double kHealthyVoltage = 11.5;

// Where the first invalid UTF-8 sequence starts, for the read error.
std::size_t first_invalid_utf8(std::string_view text) {
  // Steps over one character at a time by trying prefixes of one to four bytes until one is valid.
  // For the bytes 'a', 'b', 0xFF it passes the two letters, finds no valid prefix at index 2 and
  // returns 2.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    while (len <= 4 && i + len <= text.size() && !is_valid_utf8(text.substr(i, len))) ++len;
    if (len > 4 || i + len > text.size()) break;
    i += len;
  }
  return i;
}

bool is_suspicious_zero(const BatteryData& reading) {
  return reading.state_of_charge == 0 && std::isfinite(reading.voltage) && reading.voltage > kHealthyVoltage;
}

BatteryData merge_with_reliable(const BatteryData& fresh, const BatteryData& reliable) {
  BatteryData merged = fresh;
  merged.state_of_charge = reliable.state_of_charge;
  if (fresh.remaining_capacity_ah <= 0 && reliable.remaining_capacity_ah > 0)
    merged.remaining_capacity_ah = reliable.remaining_capacity_ah;
  if (fresh.max_capacity_ah <= 0 && reliable.max_capacity_ah > 0) merged.max_capacity_ah = reliable.max_capacity_ah;
  return merged;
}

}  // namespace

std::string format_time_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

std::optional<CachedBatteryData> BatteryReader::cached() const {
  std::lock_guard lock(mutex_);
  return cache_;
}

void BatteryReader::set_cached_battery_data(const BatteryData& data) {
  // The clock is a supplied function, so it is called before the lock is taken; one that called
  // back into the reader would otherwise deadlock.
  auto now = settings_.clock();
  std::lock_guard lock(mutex_);
  cache_ = CachedBatteryData{data, now};
}

std::optional<BatteryData> BatteryReader::get_last_reliable_battery_data() {
  auto now = settings_.clock();
  std::lock_guard lock(mutex_);
  // The age limit is inclusive: by default a reading exactly 120 seconds old still counts. A
  // cached charge below 1 is turned down, since it could not mend a zero.
  if (!cache_ || now - cache_->stored_at > settings_.reliable_for || cache_->data.state_of_charge < 1)
    return std::nullopt;
  return cache_->data;
}

std::expected<BatteryData, std::string> BatteryReader::get_battery_data() {
  {
    auto now = settings_.clock();
    std::lock_guard lock(mutex_);
    if (cache_ && now - cache_->stored_at <= settings_.fresh_for) return cache_->data;
  }

  auto fork_dir = DirectoryService::get_lerobot_halvex_dir();
  if (!fork_dir) return std::unexpected(fork_dir.error());
  auto bin_dir = DirectoryService::get_virtual_env_bin_path();
  if (!bin_dir) return std::unexpected(bin_dir.error());

  // The lock is not held here: a reading takes up to the time limit.
  auto run = run_battery_program(*bin_dir / "tandrell-battery", *fork_dir, settings_.time_limit);
  if (!run) return std::unexpected(run.error());
  if (run->timed_out) {
    // After a time-out the cached reading is returned whatever its age; the error is left for a
    // reader that has never stored one.
    std::lock_guard lock(mutex_);
    if (cache_) return cache_->data;
    return std::unexpected("tandrell-battery timed out after " + format_time_limit(settings_.time_limit));
  }
  if (!run->success) return std::unexpected("tandrell-battery failed: " + lossy_utf8(run->err));
  if (!is_valid_utf8(run->out))
    return std::unexpected(fmt::format("Failed to read script output: invalid utf-8 sequence from index {}",
                                       first_invalid_utf8(run->out)));
  auto reading = parse_battery_data(run->out);
  if (!reading) return std::unexpected("Failed to parse battery data: " + reading.error());

  if (is_suspicious_zero(*reading)) {
    // Neither the mended nor the raw reading goes into the cache: only trusted readings age there.
    if (auto reliable = get_last_reliable_battery_data()) return merge_with_reliable(*reading, *reliable);
    return *reading;
  }
  set_cached_battery_data(*reading);
  return *reading;
}

std::shared_ptr<BatteryReader> BatteryService::reader(Application& app) { return app.states().obtain<BatteryReader>(); }

std::expected<BatteryData, std::string> BatteryService::get_battery_data(Application& app) {
  return reader(app)->get_battery_data();
}

}  // namespace studio
