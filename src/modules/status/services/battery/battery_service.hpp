#pragma once
// Battery readings on the robot: the battery program runs under a time limit, the last
// accepted reading is cached by the application and reused for a few seconds, and a state of charge
// of zero at a healthy pack voltage is mended from the last reliable reading.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "modules/status/services/battery/battery_data.hpp"

namespace studio {

struct CachedBatteryData {
  BatteryData data;
  std::chrono::steady_clock::time_point stored_at;
};

struct BatteryReadSettings {
  std::chrono::milliseconds time_limit{10000};
  std::chrono::milliseconds fresh_for{5000};
  std::chrono::milliseconds reliable_for{120000};
  // The clock that ages cached readings; the time limit always runs on the real one.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// The cache and the reading sequence. The application holds one instance behind `BatteryService`;
// tests make their own with a clock they move by hand.
class BatteryReader {
 public:
  explicit BatteryReader(BatteryReadSettings settings = {}) : settings_(std::move(settings)) {}

  std::expected<BatteryData, std::string> get_battery_data();
  void set_cached_battery_data(const BatteryData& data);
  std::optional<BatteryData> get_last_reliable_battery_data();
  std::optional<CachedBatteryData> cached() const;

 private:
  BatteryReadSettings settings_;
  mutable std::mutex mutex_;
  std::optional<CachedBatteryData> cache_;
};

class Application;

namespace BatteryService {
// The application's reader; a thread that outlives a command (the discovery responder's
// refresh) holds it through this pointer.
std::shared_ptr<BatteryReader> reader(Application& app);
std::expected<BatteryData, std::string> get_battery_data(Application& app);
}  // namespace BatteryService

// "10s" for whole seconds, "300ms" otherwise: how the time-out message writes its limit.
std::string format_time_limit(std::chrono::milliseconds limit);

}  // namespace studio
