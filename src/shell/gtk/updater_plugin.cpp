// The updater plugin: check, then download and install with progress. The work runs on a
// thread of its own (network and disk); replies and progress go back on the main thread.
// Progress reaches the caller's window as events named by the channel the page passed.
#include <thread>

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

bool run_updater_command(GtkShell::State& state, GtkShellWindow& caller, std::string_view command, const Json& args,
                         std::function<void(CommandResult)> reply) {
  if (command != "check" && command != "download_and_install") return false;
  std::shared_ptr<SelfUpdater> updater = state.app ? state.app->state<SelfUpdater>() : nullptr;
  if (!updater) {
    reply(std::unexpected(std::string("The updater is not available in this build.")));
    return true;
  }
  if (command == "check") {
    std::thread([&state, updater, reply = std::move(reply)]() mutable {
      auto found = updater->check();
      CommandResult result = !found ? CommandResult(std::unexpected(found.error()))
                             : *found ? CommandResult(release_json(**found))
                                      : CommandResult(Json(nullptr));
      reply_on_main(state, std::move(reply), std::move(result));
    }).detach();
    return true;
  }
  const Json* version = find_member(args, "version");
  const Json* channel = find_member(args, "channel");
  if (!version || !version->is_string()) {
    reply(std::unexpected(std::string("missing required key version")));
    return true;
  }
  std::string event = channel && channel->is_string() ? channel->get<std::string>() : std::string();
  std::string label = caller.label();
  std::thread([&state, updater, reply = std::move(reply), version = version->get<std::string>(), event,
               label]() mutable {
    auto installed = updater->download_and_install(version, [&](const UpdateDownloadEvent& progress) {
      if (event.empty()) return;
      std::string payload = to_json_text(event_json(progress));
      run_on_main(state, [&state, event, payload, label] { deliver_event(state, event, payload, label); });
    });
    reply_on_main(state, std::move(reply),
                  installed ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(installed.error())));
  }).detach();
  return true;
}

std::string restart_program_path(GtkShell::State& state) {
  // After an install /proc/self/exe still names the replaced file; the new one is started.
  if (auto updater = state.app ? state.app->state<SelfUpdater>() : nullptr)
    if (auto installed = updater->installed_executable()) return installed->string();
  return "/proc/self/exe";
}

}  // namespace studio
