// The updater plugin: check, then download and install with progress. The work runs on the
// application's blocking pool (network and disk); replies and progress go back on the main thread.
// Progress reaches the caller's window as events named by the channel the page passed.
#include "common/json.hpp"
#include "core/self_updater.hpp"
#include "shell/gtk/shell_state.hpp"

namespace studio {

namespace {

Json release_json(const UpdateRelease& release) {
  Json j = Json::object();
  j["version"] = release.version;
  j["currentVersion"] = release.current_version;
  j["date"] = release.date ? Json(*release.date) : Json(nullptr);
  j["body"] = release.body ? Json(*release.body) : Json(nullptr);
  j["rawJson"] = release.raw_json;
  return j;
}

Json event_json(const UpdateDownloadEvent& event) {
  Json j = Json::object();
  Json data = Json::object();
  switch (event.kind) {
    case UpdateDownloadEvent::Kind::Started:
      j["event"] = "Started";
      data["contentLength"] = event.content_length ? Json(*event.content_length) : Json(nullptr);
      break;
    case UpdateDownloadEvent::Kind::Progress:
      j["event"] = "Progress";
      data["chunkLength"] = event.chunk_length;
      break;
    case UpdateDownloadEvent::Kind::Finished:
      j["event"] = "Finished";
      break;
  }
  j["data"] = std::move(data);
  return j;
}

void reply_on_main(GtkShell::State& state, std::function<void(CommandResult)> reply, CommandResult result) {
  run_on_main(state, [reply = std::move(reply), result = std::move(result)]() mutable { reply(std::move(result)); });
}

}  // namespace

namespace {

// The updater held as shared state, or the reply that it is missing.
std::shared_ptr<SelfUpdater> updater_or_reply(GtkShell::State& state, std::function<void(CommandResult)>& reply) {
  std::shared_ptr<SelfUpdater> updater = state.app ? state.app->state<SelfUpdater>() : nullptr;
  if (!updater) reply(std::unexpected(std::string("The updater is not available in this build.")));
  return updater;
}

}  // namespace

void run_updater_check(GtkShell::State& state, std::function<void(CommandResult)> reply) {
  auto updater = updater_or_reply(state, reply);
  if (!updater) return;
  // On the application's blocking pool, which is joined at exit.
  (void)state.app->runtime().spawn_blocking([&state, updater, reply = std::move(reply)]() mutable {
    auto found = updater->check();
    CommandResult result = !found ? CommandResult(std::unexpected(found.error()))
                           : *found ? CommandResult(release_json(**found))
                                    : CommandResult(Json(nullptr));
    reply_on_main(state, std::move(reply), std::move(result));
  });
}

void run_updater_install(GtkShell::State& state, GtkShellWindow& caller, const Json& args,
                         std::function<void(CommandResult)> reply) {
  auto updater = updater_or_reply(state, reply);
  if (!updater) return;
  const Json* version = find_member(args, "version");
  if (!version || !version->is_string()) {
    reply(std::unexpected(std::string("missing required key version")));
    return;
  }
  const Json* channel = find_member(args, "channel");
  std::string event = channel && channel->is_string() ? channel->get<std::string>() : std::string();
  std::string label = caller.label();
  (void)state.app->runtime().spawn_blocking([&state, updater, reply = std::move(reply),
                                             version = version->get<std::string>(), event, label]() mutable {
    auto installed = updater->download_and_install(version, [&](const UpdateDownloadEvent& progress) {
      if (event.empty()) return;
      std::string payload = to_json_text(event_json(progress));
      run_on_main(state, [&state, event, payload, label] { deliver_event(state, event, payload, label); });
    });
    reply_on_main(state, std::move(reply),
                  installed ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(installed.error())));
  });
}

std::string restart_program_path(GtkShell::State& state) {
  // After an install /proc/self/exe still names the replaced file; the new one is started.
  if (auto updater = state.app ? state.app->state<SelfUpdater>() : nullptr)
    if (auto installed = updater->installed_executable()) return installed->string();
  return "/proc/self/exe";
}

}  // namespace studio
