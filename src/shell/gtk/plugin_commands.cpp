// The shell's own plugin commands the pages use: the application's version, events, dialogs,
// the opener, process exit and restart, windows and web-view windows. One row per command;
// each runs on the main thread after the access table allowed it. Granted commands without a
// row answer "command <key> not found" (see handle_page_message).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "common/json.hpp"
#include "web/access_control.hpp"
#include "web/opener_policy.hpp"
#include "shell/gtk/shell_state.hpp"

// Looks up a command by its exact name in one table and runs that row against the calling window,
// its JSON arguments and the shell state. Handlers either return their result at once or take the
// reply and call it themselves; a result is a JSON value or an error text for the page. Window
// commands first go through a shared step that picks the target window and refuses those the
// caller may not touch. Opening a link or a file passes a policy check before the system is asked.
extern char** environ;

namespace studio {

namespace {

using Reply = std::function<void(CommandResult)>;

// Borrows everything from the arguments of run_plugin_command and is gone when that returns. A
// handler that answers later must keep its own copies, as show_dialog does with the reply.
struct PluginCall {
  GtkShell::State& state;
  GtkShellWindow& caller;
  std::string_view key;
  const Json& args;
};

// Most commands answer at once; dialogs answer when the user does, exit and restart answer
// before the program goes.
using Immediate = CommandResult (*)(PluginCall&);
using Deferred = void (*)(PluginCall&, Reply);

// Each row sets exactly one of the two handlers. run_plugin_command tests only `immediate` and
// otherwise calls `deferred`, so a row with neither would call through a null pointer.
struct PluginCommand {
  std::string_view key;
  Immediate immediate = nullptr;
  Deferred deferred = nullptr;
};

// A value of the wrong type counts as absent: a label of 7 gives nullopt, just like no label. An
// empty string is still a value.
std::optional<std::string> string_arg(const Json& args, std::string_view key) {
  const Json* v = find_member(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::expected<std::string, std::string> required_string(const Json& args, std::string_view key) {
  if (auto v = string_arg(args, key)) return *v;
  return std::unexpected(fmt::format("missing required key {}", key));
}

// Sign-in windows may act on themselves only.
std::expected<std::shared_ptr<GtkShellWindow>, std::string> target_window(PluginCall& call) {
  // Without a label the command acts on the window that sent it.
  std::string label = string_arg(call.args, "label").value_or(call.caller.label());
  // Tested before the lookup, so a window other than the main one gets the same refusal whether or
  // not the label it named exists.
  if (call.caller.label() != kMainWindowLabel && label != call.caller.label())
    return std::unexpected(not_allowed_text(call.key));
  auto window = call.state.find_window(label);
  if (!window) return std::unexpected(fmt::format("window not found: {}", label));
  return window;
}

// A command on the target window: `query` reads or changes it.
template <CommandResult (*query)(GtkShellWindow&)>
CommandResult on_target(PluginCall& call) {
  // Holds shared ownership until the query returns, so the window object outlives a query that
  // closes it.
  auto target = target_window(call);
  if (!target) return std::unexpected(target.error());
  return query(**target);
}

// The page picks the handler number, and the same number comes back as the event id: listening
// with handler 7 answers 7, and unlisten with eventId 7 removes it. The listener belongs to the
// calling window.
CommandResult listen(PluginCall& call) {
  auto event = required_string(call.args, "event");
  if (!event) return std::unexpected(event.error());
  const Json* id = find_member(call.args, "handler");
  if (!id || !id->is_number_integer()) return std::unexpected(std::string("missing required key handler"));
  call.caller.add_listener(*event, id->get<std::int64_t>());
  return *id;
}

// Needs the event name as well as the id, and answers with the id whether or not a listener was
// registered under it.
CommandResult unlisten(PluginCall& call) {
  auto event = required_string(call.args, "event");
  if (!event) return std::unexpected(event.error());
  const Json* id = find_member(call.args, "eventId");
  if (!id || !id->is_number_integer()) return std::unexpected(std::string("missing required key eventId"));
  call.caller.remove_listener(*event, id->get<std::int64_t>());
  return *id;
}

// A missing payload becomes the text "null", so what is delivered is valid JSON either way.
std::string payload_text(const Json& args) {
  const Json* payload = find_member(args, "payload");
  return to_json_text(payload ? *payload : Json(nullptr));
}

CommandResult emit(PluginCall& call) {
  auto event = required_string(call.args, "event");
  if (!event) return std::unexpected(event.error());
  deliver_event(call.state, *event, payload_text(call.args));
  return Json(nullptr);
}

CommandResult emit_to(PluginCall& call) {
  auto event = required_string(call.args, "event");
  if (!event) return std::unexpected(event.error());
  // The target may be a plain label or an object holding one: "main" and {"label": "main"} mean
  // the same. Anything else is an error, because going on without a label would make this the same
  // call as emit.
  const Json* target = find_member(call.args, "target");
  std::optional<std::string> label;
  if (target && target->is_string()) label = target->get<std::string>();
  else if (target && target->is_object()) label = string_arg(*target, "label");
  if (!label) return std::unexpected(std::string("missing required key target"));
  deliver_event(call.state, *event, payload_text(call.args), label);
  return Json(nullptr);
}

// Returns without waiting for the user. The reply is called here only when the options hold a
// preset answer; otherwise the response handler calls it.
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
  // The kind outranks the question: a confirm of kind "warning" gets the warning type, yet keeps
  // OK and Cancel, since the buttons depend on `question` alone.
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING
                        : question      ? GTK_MESSAGE_QUESTION
                                        : GTK_MESSAGE_INFO;
  // The page's text goes in through "%s", so a percent sign in it is not read as a format
  // directive.
  GtkWidget* dialog = gtk_message_dialog_new(caller.gtk_window(), GTK_DIALOG_MODAL, type,
                                             question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  struct Pending {
    Reply reply;
    bool question;
  };
  // On the heap because this function returns before the user answers; the response handler
  // deletes it.
  auto* pending = new Pending{std::move(reply), question};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     // Only OK counts as true. Cancel and closing the dialog both answer false.
                     p->reply(p->question ? Json(response == GTK_RESPONSE_OK) : Json(nullptr));
                     delete p;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

CommandResult open_url(PluginCall& call) {
  auto url = required_string(call.args, "url");
  if (!url) return std::unexpected(url.error());
  if (auto ok = check_open_url(*url); !ok) return std::unexpected(ok.error());
  if (auto opened = open_with_system(call.state, *url); !opened) return std::unexpected("Failed to open url: " + opened.error());
  return Json(nullptr);
}

CommandResult open_path(PluginCall& call) {
  auto path = required_string(call.args, "path");
  if (!path) return std::unexpected(path.error());
  // From here on the path that the check returned is used, not the page's own text, so what is
  // opened is what was checked.
  auto resolved = check_open_path(*path, program_named_folders(*call.state.app));
  if (!resolved) return std::unexpected(resolved.error());
  // Gives null when the path cannot be turned into a URI, for example when it is not absolute; the
  // empty text below stands for that failure.
  char* uri = g_filename_to_uri(resolved->c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  if (text.empty()) return std::unexpected("Failed to open path: " + *path);
  if (auto opened = open_with_system(call.state, text); !opened) return std::unexpected("Failed to open path: " + opened.error());
  return Json(nullptr);
}

void restart(GtkShell::State& state) {
  std::vector<char*> argv;
  // The pointers lead into the strings of state.args, which must stay unchanged until the spawn
  // has returned. The list has to end in a null pointer.
  for (auto& a : state.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  std::string program = restart_program_path(state);
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    std::cerr << "Failed to restart the application" << std::endl;
  state.quit(0);
}

CommandResult close_window(GtkShellWindow& w) {
  w.request_close();
  return Json(nullptr);
}

CommandResult hide_window(GtkShellWindow& w) {
  w.hide();
  return Json(nullptr);
}

CommandResult inner_size(GtkShellWindow& w) {
  int width = 0, height = 0;
  // GTK reports logical units, and the page gets device pixels: 800 by 600 at scale factor 2
  // answers 1600 by 1200.
  gtk_window_get_size(w.gtk_window(), &width, &height);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
  Json j = Json::object();
  j["width"] = width * scale;
  j["height"] = height * scale;
  return j;
}

// The comparison turns GTK's integer gboolean into a bool, so the page gets true or false and not
// a number.
CommandResult is_decorated(GtkShellWindow& w) { return Json(gtk_window_get_decorated(w.gtk_window()) != FALSE); }
CommandResult is_fullscreen(GtkShellWindow& w) { return Json(w.is_fullscreen()); }
CommandResult is_resizable(GtkShellWindow& w) { return Json(w.is_resizable()); }

CommandResult window_title(GtkShellWindow& w) {
  // Null when no title was set, and a std::string must not be built from null.
  const char* title = gtk_window_get_title(w.gtk_window());
  return Json(std::string(title ? title : ""));
}

CommandResult all_windows(PluginCall& call) {
  Json labels = Json::array();
  for (const auto& w : call.state.all_windows()) labels.push_back(w->label());
  return labels;
}

// Only the url can make this fail. Any other option that is missing or of the wrong type takes its
// default, so a width of "900" as a string gives 800.
std::expected<WindowSpec, std::string> spec_from_options(GtkShell::State& state, const Json& options) {
  WindowSpec spec;
  WindowConfig& c = spec.config;
  c.label = string_arg(options, "label").value_or("");
  c.title = string_arg(options, "title").value_or("");
  std::string url = string_arg(options, "url").value_or("index.html");
  auto number = [&](const char* key, int fallback) {
    const Json* v = find_member(options, key);
    // Read as a double and then cut to a whole number, so 800.6 becomes 800.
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

  // An address with a scheme passes if it is http or https, or if its origin is the application's
  // own.
  if (url.find("://") != std::string::npos) {
    bool web = url.starts_with("https://") || url.starts_with("http://");
    if (!web && origin_of(url) != kAppOrigin) return std::unexpected("invalid url: " + url);
    spec.url = url;
  } else {
    // "settings.html" and "/settings.html" lead to the same page under the application's origin.
    spec.url = std::string(kAppOrigin) + (url.starts_with("/") ? "" : "/") + url;
  }
  // A parent label that matches no window is not an error; the spec simply keeps its default
  // parent.
  if (auto parent = string_arg(options, "parent"))
    if (auto p = state.find_window(*parent)) spec.parent = p->gtk_window();
  return spec;
}

CommandResult create_webview_window(PluginCall& call) {
  const Json* options = find_member(call.args, "options");
  // The options may sit under "options" or directly among the arguments.
  auto spec = spec_from_options(call.state, options && options->is_object() ? *options : call.args);
  if (!spec) return std::unexpected(spec.error());
  auto created = open_window(call.state, std::move(*spec));
  if (!created) return std::unexpected(created.error());
  return Json(nullptr);
}

// Sorted by key.
const PluginCommand kPluginCommands[] = {
    {"plugin:app|version", [](PluginCall& c) -> CommandResult { return Json(c.state.context->version); }},
    {"plugin:dialog|confirm", nullptr, [](PluginCall& c, Reply r) { show_dialog(c.state, c.caller, c.args, true, std::move(r)); }},
    {"plugin:dialog|message", nullptr, [](PluginCall& c, Reply r) { show_dialog(c.state, c.caller, c.args, false, std::move(r)); }},
    {"plugin:event|emit", emit},
    {"plugin:event|emit_to", emit_to},
    {"plugin:event|listen", listen},
    {"plugin:event|unlisten", unlisten},
    {"plugin:opener|open_path", open_path},
    {"plugin:opener|open_url", open_url},
    {"plugin:process|exit", nullptr,
     [](PluginCall& c, Reply r) {
       // A code that is missing or not an integer, such as "3" in quotes, exits with 0.
       const Json* code = find_member(c.args, "code");
       r(Json(nullptr));
       c.state.quit(code && code->is_number_integer() ? code->get<int>() : 0);
     }},
    {"plugin:process|restart", nullptr,
     [](PluginCall& c, Reply r) {
       r(Json(nullptr));
       restart(c.state);
     }},
    {"plugin:updater|check", nullptr,
     [](PluginCall& c, Reply r) { run_updater_check(c.state, std::move(r)); }},
    {"plugin:updater|download_and_install", nullptr,
     [](PluginCall& c, Reply r) { run_updater_install(c.state, c.caller, c.args, std::move(r)); }},
    {"plugin:webview|create_webview_window", create_webview_window},
    {"plugin:window|close", on_target<close_window>},
    {"plugin:window|get_all_windows", all_windows},
    {"plugin:window|hide", on_target<hide_window>},
    {"plugin:window|inner_size", on_target<inner_size>},
    {"plugin:window|is_decorated", on_target<is_decorated>},
    {"plugin:window|is_fullscreen", on_target<is_fullscreen>},
    {"plugin:window|is_resizable", on_target<is_resizable>},
    {"plugin:window|title", on_target<window_title>},
};

}  // namespace

// The result tells whether the command has a row, not whether it succeeded. On false the reply has
// not been called, and the caller must answer, as handle_page_message does.
bool run_plugin_command(GtkShell::State& state, GtkShellWindow& caller, std::string_view key, const Json& args,
                        Reply reply) {
  // A linear search, so the lookup does not depend on the table's order.
  auto row = std::ranges::find(kPluginCommands, key, &PluginCommand::key);
  if (row == std::end(kPluginCommands)) return false;
  PluginCall call{state, caller, key, args};
  if (row->immediate) reply(row->immediate(call));
  else row->deferred(call, std::move(reply));
  return true;
}

std::expected<void, std::string> open_with_system(GtkShell::State& state, const std::string& uri) {
  // An opener set in the options replaces the system's entirely, and its result is passed on as it
  // is.
  if (state.options.open_uri) return state.options.open_uri(uri);
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e)) {
    // The message is copied before the error that owns it is freed.
    std::string error = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return std::unexpected(error);
  }
  return {};
}

}  // namespace studio
