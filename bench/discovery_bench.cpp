// LAN discovery on loopback: how many probes a responder answers per second, what reading a
// reply costs, and how long a whole discovery call takes with one responder.
#include <benchmark/benchmark.h>

#include "discovery/discovery_fixture.hpp"
#include "discovery/udp_peer.hpp"
#include "modules/robot/services/discovery_reply.hpp"
#include "modules/robot/services/discovery_service.hpp"

namespace studio {
namespace {

using namespace std::chrono_literals;
using namespace studio::test_support;

// Probes go out in windows of `window` and every answer is awaited before the next window,
// so the figure is answered probes, not sent ones. Arg 1: a registered host (the answer needs
// no process check); arg 0: no host, every probe runs the external-host check (a fake pgrep).
void BM_ResponderAnswersProbes(benchmark::State& state) {
  FakeTools tools;
  auto responder = start_responder("127.0.0.2", 10s, BatteryData{12.4, 0.5, 3.0, 6.0, 80, 0, std::nullopt});
  if (state.range(0) == 1) add_host_entry(*responder.host, "bench");
  UdpPeer desktop("127.0.0.1");
  const int window = state.range(0) == 1 ? 32 : 4;
  std::int64_t answered = 0, lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < window; ++i) desktop.send_to("127.0.0.2", responder.port(), "TANDRELL_DISCOVER_V1");
    for (int i = 0; i < window; ++i) {
      if (desktop.receive(1s)) ++answered;
      else ++lost;
    }
  }
  state.SetItemsProcessed(answered);
  state.counters["probes_per_s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_ResponderAnswersProbes)->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);

void BM_ReadReply(benchmark::State& state) {
  auto reply = KioskDiscoveryResponderService::build_discovery_response_payload(
      true, BatteryData{12.4, 0.5, 3.0, 6.0, 80, 0, std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(accept_discovery_reply(reply, "192.168.7.31"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadReply);

// The whole client call with its real timings against one responder.
void BM_DiscoveryCallWithOneResponder(benchmark::State& state) {
  FakeTools tools;
  auto responder = start_responder("127.0.0.2");
  BroadcastOptions options;
  options.targets = std::vector<ProbeTarget>{{Ipv4Address{{127, 0, 0, 2}}, responder.port()}};
  for (auto _ : state) {
    auto hosts = broadcast_discover(Ipv4Address{{192, 168, 7, 20}}, options);
    if (!hosts || hosts->size() != 1) state.SkipWithError("responder not found");
  }
}
BENCHMARK(BM_DiscoveryCallWithOneResponder)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace studio
