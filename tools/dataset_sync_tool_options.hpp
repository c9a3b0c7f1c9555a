#pragma once
// Developer-tool flags that point dataset sync at loopback stand-ins, registered before the
// start-up so its duties use them too:
//   --trust-ca FILE               trust file of the HTTPS client (a test CA) instead of the system's
//   --resolve HOST:PORT:ADDRESS   the client connects there for HOST:PORT, without asking DNS
//   --clock UNIX_SECONDS          dataset sync reads this clock; the session's "@advance SECONDS"
//                                 line moves it
// The storage domain stays the build's: the flags change whom the client trusts and reaches,
// never which upload addresses are accepted.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/application.hpp"
#include "modules/dataset_sync/services/dataset_sync_environment.hpp"

namespace studio::tools {

class DatasetSyncToolOptions {
 public:
  // Takes the flag at argv[i] (and its value) when it is one of ours; false otherwise.
  bool take(int argc, char** argv, int& i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    if (a == "--trust-ca") options_.ca_file = argv[++i];
    else if (a == "--resolve") options_.resolve.emplace_back(argv[++i]);
    else if (a == "--clock") {
      try {
        clock_->store(std::stoll(argv[++i]));
      } catch (const std::exception&) {
        return false;
      }
      has_clock_ = true;
    } else {
      return false;
    }
    used_ = true;
    return true;
  }

  bool has_clock() const { return has_clock_; }
  void advance(std::int64_t seconds) { clock_->fetch_add(seconds); }

  // Registers the environment when any flag was given; the program's own otherwise.
  void register_with(Application& app) const {
    if (!used_) return;
    auto env = std::make_shared<DatasetSyncEnvironment>(DatasetSyncEnvironment::with_client_options(options_));
    if (has_clock_)
      env->clock = [clock = clock_] {
        auto t = Timestamp::from_unix(clock->load());
        return t ? *t : Timestamp::now();
      };
    app.states().manage(env);
  }

 private:
  HttpTlsOptions options_;
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(0);
  bool has_clock_ = false;
  bool used_ = false;
};

}  // namespace studio::tools
