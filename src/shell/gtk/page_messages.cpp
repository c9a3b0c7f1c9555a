#include <iostream>

#include "common/json.hpp"
#include "web/access_control.hpp"
#include "core/command_table.hpp"
#include "shell/gtk/shell_state.hpp"

namespace studio {

void handle_page_message(GtkShell::State& state, GtkShellWindow& window, const std::string& text,
                         std::function<void(CommandResult)> reply) {
  auto parsed = parse_json(text);
  const Json* token = parsed && parsed->is_object() ? find_member(*parsed, "t") : nullptr;
  const Json* command = parsed && parsed->is_object() ? find_member(*parsed, "c") : nullptr;
  if (!token || !token->is_string() || token->get<std::string>() != window.token() || !command ||
      !command->is_string()) {
    // Not from the bridge this window installed (a page that never got it, or a forgery).
    reply(std::unexpected(std::string("invalid message from the page")));
    return;
  }
  std::string name = command->get<std::string>();
  const Json* args_member = find_member(*parsed, "a");
  Json args = args_member && !args_member->is_null() ? *args_member : Json::object();

  PageCaller caller{window.label(), window.committed_uri()};
  const AccessTable& access = state.context->access;
  if (name.starts_with("plugin:")) {
    if (auto allowed = authorize_plugin_command(access, name, caller); !allowed) {
      reply(std::unexpected(allowed.error()));
      return;
    }
    if (!run_plugin_command(state, window, name, args, reply)) {
      std::size_t bar = name.find('|');
      reply(std::unexpected(
          fmt::format("command {} not found", bar == std::string::npos ? name : name.substr(bar + 1))));
    }
    return;
  }
  if (auto allowed = authorize_own_command(access, name, caller); !allowed) {
    reply(std::unexpected(allowed.error()));
    return;
  }
  if (!dispatch_command(*state.app, name, std::move(args), reply))
    reply(std::unexpected(fmt::format("command {} not found", name)));
}

}  // namespace studio
