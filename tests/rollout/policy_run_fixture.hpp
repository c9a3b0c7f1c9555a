#pragma once
// The session fixture with the rollout and inference registries and commands added.
#include "modules/control/controllers/remote_control/policy_run_commands.hpp"
#include "remote_control/session_fixture.hpp"

namespace studio::test_support {

class PolicyRunSession : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    for (auto* r : std::initializer_list<RemoteSessionRegistry*>{rollout_.get(), inference_.get()}) {
      r->timings = short_timings();
      r->timings.rollout_finalize_limit = 3000ms;
    }
    app_.states().manage(rollout_);
    app_.states().manage(inference_);
    register_policy_run_commands(app_.commands());
  }

  // The value of the argument "--<name>=" of a run, empty when absent.
  static std::string arg_value(const FakeUvRun& run, const std::string& name) {
    const std::string prefix = "--" + name + "=";
    for (const auto& a : run.args)
      if (a.starts_with(prefix)) return a.substr(prefix.size());
    return {};
  }

  std::size_t count_text(const std::string& event, const std::string& text) const {
    auto all = texts(event);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }

  std::shared_ptr<RemoteRolloutProcess> rollout_ = init_managed_processes<RemoteRolloutProcess>();
  std::shared_ptr<RemoteInferenceProcess> inference_ = init_managed_processes<RemoteInferenceProcess>();
};

}  // namespace studio::test_support
