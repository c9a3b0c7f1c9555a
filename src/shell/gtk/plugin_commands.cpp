// The shell's own plugin commands the pages use: application information, events, dialogs,
// the opener, process exit and restart, windows and web-view windows. Each runs on the main
// thread after the access table allowed it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "common/json.hpp"
#include "web/access_control.hpp"
#include "web/opener_policy.hpp"
#include "shell/gtk/shell_state.hpp"

extern char** environ;

namespace studio {

namespace {

using Reply = std::function<void(CommandResult)>;

std::optional<std::string> string_arg(const Json& args, std::string_view key) {
  const Json* v = find_member(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

CommandResult missing(std::string_view key) {
  return std::unexpected(fmt::format("missing required key {}", key));
}

// Sign-in windows may act on themselves only.
std::expected<std::shared_ptr<GtkShellWindow>, std::string> target_window(GtkShell::State& state,
                                                                          GtkShellWindow& caller,
                                                                          std::string_view key, const Json& args) {
  std::string label = string_arg(args, "label").value_or(caller.label());
  if (caller.label() != kMainWindowLabel && label != caller.label()) return std::unexpected(not_allowed_text(key));
  auto window = state.find_window(label);
  if (!window) return std::unexpected(fmt::format("window not found: {}", label));
  return window;
}

bool launch_uri(const std::string& uri, std::string& error) {
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e)) {
    error = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return false;
  }
  return true;
}

void show_dialog(GtkShell::State& state, GtkShellWindow& caller, const Json& args, bool question, Reply reply) {
  std::string message = string_arg(args, "message").value_or("");
  std::string title = string_arg(args, "title").value_or("");
  std::string kind = string_arg(args, "kind").value_or("info");
  if (state.options.dialog_answer) {
    Json shown = {{"title", title}, {"message", message}, {"kind", question ? "confirm" : kind}};
    std::cerr << "window test dialog: " << to_json_text(shown) << std::endl;
    reply(question ? Json(*state.options.dialog_answer) : Json(nullptr));
    return;
  }
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING
                        : question      ? GTK_MESSAGE_QUESTION
                                        : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(caller.gtk_window(), GTK_DIALOG_MODAL, type,
                                             question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* held = new Reply(std::move(reply));
  struct Answer {
    static void on_response(GtkDialog* d, gint response, gpointer data) {
      auto* r = static_cast<Reply*>(data);
      bool question = g_object_get_data(G_OBJECT(d), "studio-question") != nullptr;
      if (question) (*r)(Json(response == GTK_RESPONSE_OK));
      else (*r)(Json(nullptr));
      delete r;
      gtk_widget_destroy(GTK_WIDGET(d));
    }
  };
  if (question) g_object_set_data(G_OBJECT(dialog), "studio-question", GINT_TO_POINTER(1));
  g_signal_connect(dialog, "response", G_CALLBACK(Answer::on_response), held);
  gtk_widget_show(dialog);
}

void restart(GtkShell::State& state) {
  std::vector<char*> argv;
  for (auto& a : state.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  std::string program = restart_program_path(state);
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    std::cerr << "Failed to restart the application" << std::endl;
  state.quit(0);
}

Json window_size(GtkWindow* window) {
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  Json j = Json::object();
  j["width"] = w * scale;
  j["height"] = h * scale;
  return j;
}

std::optional<CommandResult> window_query(GtkShellWindow& w, std::string_view command) {
  GtkWindow* gw = w.gtk_window();
  if (command == "title") return Json(std::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : ""));
  if (command == "is_fullscreen") return Json(w.is_fullscreen());
  if (command == "is_decorated") return Json(gtk_window_get_decorated(gw) != FALSE);
  if (command == "is_resizable") return Json(gtk_window_get_resizable(gw) != FALSE);
  if (command == "is_visible") return Json(gtk_widget_get_visible(GTK_WIDGET(gw)) != FALSE);
  if (command == "is_focused") return Json(gtk_window_is_active(gw) != FALSE);
  if (command == "is_closable") return Json(gtk_window_get_deletable(gw) != FALSE);
  if (command == "is_maximized") return Json(gtk_window_is_maximized(gw) != FALSE);
  if (command == "scale_factor") return Json(gtk_widget_get_scale_factor(GTK_WIDGET(gw)));
  if (command == "inner_size" || command == "outer_size") return window_size(gw);
  return std::nullopt;
}

WindowSpec spec_from_options(GtkShell::State& state, const Json& options, std::string& error) {
  WindowSpec spec;
  WindowConfig& c = spec.config;
  c.label = string_arg(options, "label").value_or("");
  c.title = string_arg(options, "title").value_or("");
  std::string url = string_arg(options, "url").value_or("index.html");
  auto number = [&](const char* key, int fallback) {
    const Json* v = find_member(options, key);
    return v && v->is_number() ? static_cast<int>(v->get<double>()) : fallback;
  };
  auto flag = [&](const char* key, bool fallback) {
    const Json* v = find_member(options, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
  };
  c.width = number("width", 800);
  c.height = number("height", 600);
  c.min_width = number("minWidth", 0);
  c.min_height = number("minHeight", 0);
  c.center = flag("center", false);
  c.focus = flag("focus", true);
  c.resizable = flag("resizable", true);
  c.maximizable = flag("maximizable", true);
  c.minimizable = flag("minimizable", true);
  c.visible = flag("visible", true);
  c.decorations = flag("decorations", true);

  if (url.find("://") != std::string::npos) {
    std::string origin = origin_of(url);
    bool web = url.starts_with("https://") || url.starts_with("http://");
    if (!web && origin != kAppOrigin) error = "invalid url: " + url;
    spec.url = url;
  } else {
    spec.url = std::string(kAppOrigin) + (url.starts_with("/") ? "" : "/") + url;
  }
  if (auto parent = string_arg(options, "parent"))
    if (auto p = state.find_window(*parent)) spec.parent = p->gtk_window();
  return spec;
}

}  // namespace

bool run_plugin_command(GtkShell::State& state, GtkShellWindow& caller, std::string_view key, const Json& args,
                        Reply reply) {
  std::size_t bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view group = key.substr(7, bar - 7);
  std::string_view command = key.substr(bar + 1);
  const AppContext& context = *state.context;

  if (group == "app") {
    if (command == "version") reply(Json(context.version));
    else if (command == "name") reply(Json(context.product_name));
    else if (command == "identifier") reply(Json(context.identifier));
    else if (command == "shell_version")
      reply(Json(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                             webkit_get_micro_version())));
    else if (command == "bundle_type") reply(Json(nullptr));
    else return false;
    return true;
  }

  if (group == "event") {
    auto event = string_arg(args, "event");
    if (!event) {
      reply(missing("event"));
      return true;
    }
    if (command == "listen" || command == "unlisten") {
      const Json* id = find_member(args, command == "listen" ? "handler" : "eventId");
      if (!id || !id->is_number_integer()) {
        reply(missing(command == "listen" ? "handler" : "eventId"));
        return true;
      }
      if (command == "listen") caller.add_listener(*event, id->get<std::int64_t>());
      else caller.remove_listener(*event, id->get<std::int64_t>());
      reply(Json(*id));
      return true;
    }
    const Json* payload = find_member(args, "payload");
    std::string payload_json = to_json_text(payload ? *payload : Json(nullptr));
    if (command == "emit") {
      deliver_event(state, *event, payload_json);
    } else if (command == "emit_to") {
      const Json* target = find_member(args, "target");
      std::optional<std::string> label;
      if (target && target->is_string()) label = target->get<std::string>();
      else if (target && target->is_object()) label = string_arg(*target, "label");
      if (!label) {
        reply(missing("target"));
        return true;
      }
      deliver_event(state, *event, payload_json, label);
    } else {
      return false;
    }
    reply(Json(nullptr));
    return true;
  }

  if (group == "dialog") {
    if (command == "message") show_dialog(state, caller, args, false, std::move(reply));
    else if (command == "confirm" || command == "ask") show_dialog(state, caller, args, true, std::move(reply));
    else return false;
    return true;
  }

  if (group == "opener") {
    std::string error;
    if (command == "open_url") {
      auto url = string_arg(args, "url");
      if (!url) return reply(missing("url")), true;
      if (auto ok = check_open_url(*url); !ok) return reply(std::unexpected(ok.error())), true;
      if (!launch_uri(*url, error)) return reply(std::unexpected("Failed to open url: " + error)), true;
      reply(Json(nullptr));
      return true;
    }
    if (command == "open_path") {
      auto path = string_arg(args, "path");
      if (!path) return reply(missing("path")), true;
      auto resolved = check_open_path(*path, program_named_folders(*state.app));
      if (!resolved) return reply(std::unexpected(resolved.error())), true;
      char* uri = g_filename_to_uri(resolved->c_str(), nullptr, nullptr);
      bool ok = uri && launch_uri(uri, error);
      g_free(uri);
      if (!ok) return reply(std::unexpected("Failed to open path: " + error)), true;
      reply(Json(nullptr));
      return true;
    }
    return false;
  }

  if (group == "process") {
    if (command == "exit") {
      const Json* code = find_member(args, "code");
      reply(Json(nullptr));
      state.quit(code && code->is_number_integer() ? code->get<int>() : 0);
    } else if (command == "restart") {
      reply(Json(nullptr));
      restart(state);
    } else {
      return false;
    }
    return true;
  }

  if (group == "updater") return run_updater_command(state, caller, command, args, std::move(reply));

  if (group == "window") {
    if (command == "get_all_windows") {
      Json labels = Json::array();
      for (const auto& w : state.all_windows()) labels.push_back(w->label());
      reply(labels);
      return true;
    }
    auto target = target_window(state, caller, key, args);
    if (!target) return reply(std::unexpected(target.error())), true;
    if (command == "close") {
      (*target)->request_close();
      reply(Json(nullptr));
      return true;
    }
    if (command == "hide") {
      (*target)->hide();
      reply(Json(nullptr));
      return true;
    }
    if (auto answer = window_query(**target, command)) {
      reply(std::move(*answer));
      return true;
    }
    return false;
  }

  if (group == "webview") {
    if (command == "get_all_webviews") {
      Json labels = Json::array();
      for (const auto& w : state.all_windows()) labels.push_back(w->label());
      reply(labels);
      return true;
    }
    if (command == "create_webview_window") {
      const Json* options = find_member(args, "options");
      const Json& o = options && options->is_object() ? *options : args;
      std::string error;
      WindowSpec spec = spec_from_options(state, o, error);
      if (!error.empty()) return reply(std::unexpected(error)), true;
      auto created = open_window(state, std::move(spec));
      if (!created) return reply(std::unexpected(created.error())), true;
      reply(Json(nullptr));
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace studio
