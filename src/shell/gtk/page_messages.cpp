#include <iostream>

#include "common/json.hpp"
#include "web/access_control.hpp"
#include "web/page_message.hpp"
#include "core/command_table.hpp"
#include "shell/gtk/shell_state.hpp"

namespace studio {

void handle_page_message(GtkShell::State& state, GtkShellWindow& window, const std::string& text,
                         std::function<void(CommandResult)> reply) {
  auto message = parse_page_message(text);
  if (!message) {
    reply(std::unexpected(message.error()));
    return;
  }
  // Not from the bridge this window installed (a page that never got it, or a forgery).
  if (message->token != window.token()) {
    reply(std::unexpected(std::string("invalid message from the page")));
    return;
  }
  const std::string& name = message->command;

  PageCaller caller{window.label(), window.committed_uri()};
  const AccessTable& access = state.context->access;
  if (name.starts_with("plugin:")) {
    if (auto allowed = authorize_plugin_command(access, name, caller); !allowed) {
      reply(std::unexpected(allowed.error()));
      return;
    }
    // Granted commands the shell does not carry yet answer with their full name.
    if (!run_plugin_command(state, window, name, message->args, reply))
      reply(std::unexpected(fmt::format("command {} not found", name)));
    return;
  }
  if (auto allowed = authorize_own_command(access, name, caller); !allowed) {
    reply(std::unexpected(allowed.error()));
    return;
  }
  if (!dispatch_command(*state.app, name, std::move(message->args), reply))
    reply(std::unexpected(fmt::format("command {} not found", name)));
}

}  // namespace studio
