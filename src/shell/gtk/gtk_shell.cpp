/*
 * Runs the GTK main loop and the WebKit context that the windows' pages live in. `run` opens the
 * display, prepares the web context, opens the configured windows, calls the application's set-up
 * hook and then blocks in the loop until `quit`. The parts meet in one shared `State`: its window
 * map is read and changed under `windows_mutex`, and `run_on_main` carries work from other threads
 * to the loop's thread, where events are handed to the pages. The app scheme has to be registered
 * before the first window opens, because a window starts loading its page while it is being
 * created.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <fmt/format.h>

#include <iostream>

#include "common/json.hpp"
#include "core/main_loop_beat.hpp"
#include "core/supervisor_notice.hpp"
#include "web/access_control.hpp"
#include "shell/gtk/shell_state.hpp"

namespace studio {

namespace {

// An empty label is refused, and one bad character is enough to refuse the rest: `main` and
// `a/b:1` pass, `a b` fails at the space.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  // `std::isalnum` is undefined for negative values, which a plain `char` can hold for bytes above
  // 127, hence the cast to unsigned in the test.
  for (char c : label)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// Hands the session the main window's existing view instead of opening a new one, so automation
// drives the same page a user sees. Null when no main window is in the map.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  auto main = state->find_window(kMainWindowLabel);
  return main ? main->view() : nullptr;
}

// Gives the session the product's name and version, then connects the handler that answers its
// request for a view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, state->context->product_name.c_str());
  const auto& v = state->context->package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), state);
}

// A logout, a system shutdown or a service manager ends the program as closing its window
// does: the loop ends, and the quit that follows stops what the program supervises. GLib's
// handler only wakes the loop; this runs on the main thread. The sources stay for the
// program's life, so a second signal during that quit does not cut it short.
void handle_quit_signals(GtkShell::State& state) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          auto* state = static_cast<GtkShell::State*>(data);
          // Passes on the exit code already set, so a signal does not change what the program
          // returns.
          state->quit(state->exit_code);
          return G_SOURCE_CONTINUE;
        },
        &state);
}

}  // namespace

// Returns shared ownership taken under the lock: the window object outlives its removal from the
// map for as long as the caller holds it.
std::shared_ptr<GtkShellWindow> GtkShell::State::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex);
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

// A snapshot, so callers can walk the windows without holding the lock. Destroying a window or
// delivering an event may take that lock again or change the map.
std::vector<std::shared_ptr<GtkShellWindow>> GtkShell::State::all_windows() const {
  std::lock_guard lock(windows_mutex);
  std::vector<std::shared_ptr<GtkShellWindow>> out;
  for (const auto& [_, w] : windows) out.push_back(w);
  return out;
}

// The latest code wins, but the loop is told to end only once. Later calls, such as the one made
// when the last window is destroyed during the shutdown in `run`, only update the code.
void GtkShell::State::quit(int code) {
  exit_code = code;
  if (!quitting) {
    quitting = true;
    gtk_main_quit();
  }
}

// On the main thread the work is finished when this returns; from any other thread it is only
// queued, and the caller goes on without waiting. What the work captures must therefore stay valid
// until the loop gets to it.
void run_on_main(GtkShell::State& state, std::function<void()> work) {
  if (state.on_main_thread()) {
    work();
    return;
  }
  // The queued job lives on the heap, as the caller's frame may be gone when it runs. GLib calls
  // the destroy function once the source is removed, which frees it.
  auto* job = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Without a target the event goes to every open window, otherwise only to the one with that label.
// The name is quoted as JSON once for all of them; the plain name is still passed along for
// looking up listeners.
void deliver_event(GtkShell::State& state, const std::string& event, const std::string& payload_json,
                   const std::optional<std::string>& target) {
  std::string event_json = to_json_text(Json(event));
  for (const auto& w : state.all_windows())
    if (!target || w->label() == *target) w->deliver(event, event_json, payload_json);
}

// The label is checked for form and for duplicates before anything is built, so a refused call
// leaves no window behind. The creation event is sent last, when the new window can already be
// found by its label.
std::expected<std::shared_ptr<GtkShellWindow>, std::string> open_window(GtkShell::State& state, WindowSpec spec) {
  const std::string label = spec.config.label;
  if (!valid_label(label))
    return std::unexpected(fmt::format(
        "Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`, got `{}`", label));
  if (state.find_window(label)) return std::unexpected(fmt::format("a webview with label `{}` already exists", label));
  auto window = GtkShellWindow::create(state, spec);
  {
    // Held for the insertion alone: `deliver_event` below takes the same lock through
    // `all_windows`.
    std::lock_guard lock(state.windows_mutex);
    state.windows.emplace(label, window);
  }
  Json payload = Json::object();
  payload["label"] = label;
  deliver_event(state, "studio://window-created", to_json_text(payload));
  return window;
}

// Answers each request on the program's own scheme from the embedded assets. A request ends in
// exactly one way, with an error or with a complete reply.
void register_app_scheme(GtkShell::State& state) {
  webkit_web_context_register_uri_scheme(
      state.web_context, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* st = static_cast<GtkShell::State*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        // The scheme alone does not make an address the program's own: another host under it has a
        // different origin and gets a not-found error.
        if (origin_of(uri ? uri : "") != kAppOrigin) {
          GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host in %s", uri ? uri : "");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        auto response = serve_asset(*st->context->assets, path ? path : "/", st->context->content_security_policy);
        if (!response) {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        // The body is moved to the heap and the `GBytes` only points into it, so the asset is not
        // copied again. The string is deleted when the last reference to the bytes goes, which may
        // be after this handler has returned.
        auto* body = new std::string(std::move(response->body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* reply =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(reply, 200, "OK");
        webkit_uri_scheme_response_set_content_type(reply, response->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
        if (response->policy) soup_message_headers_append(headers, "Content-Security-Policy", response->policy->c_str());
        // The reply takes over the headers here, which is why they are not released below with the
        // other objects.
        webkit_uri_scheme_response_set_http_headers(reply, headers);
        webkit_uri_scheme_request_finish_with_response(request, reply);
        g_object_unref(reply);
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      &state, nullptr);
  // Marking the scheme secure lets its pages use what the web view keeps for secure contexts;
  // marking it CORS-enabled lets cross-origin requests to it be made under the CORS rules.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
}

GtkShell::GtkShell(int argc, char** argv, std::optional<std::filesystem::path> app_data_dir, GtkShellOptions options)
    : state_(std::make_unique<State>()) {
  state_->args.assign(argv, argv + argc);
  state_->app_data_dir = std::move(app_data_dir);
  state_->options = std::move(options);
  for (const auto& a : state_->args)
    if (a == "--automation") state_->automation = true;
  state_->main_thread = std::this_thread::get_id();
}

GtkShell::~GtkShell() = default;

// The plugins are built into this shell (its plugin-command table); there is nothing to load.
void GtkShell::add_plugin(std::string_view) {}

std::expected<std::filesystem::path, std::string> GtkShell::app_data_dir() {
  if (!state_->app_data_dir) return std::unexpected(std::string("unknown path"));
  return *state_->app_data_dir;
}

std::shared_ptr<ShellWindow> GtkShell::window(std::string_view label) { return state_->find_window(label); }

// Can be called from any thread. The queued work holds a bare pointer to the state, so the shell
// has to outlive it.
void GtkShell::emit_all(std::string_view event, const Json& payload) {
  // Serialised here, on the emitting thread; only the hand-over happens on the main thread.
  std::string name(event);
  std::string payload_json = to_json_text(payload);
  State* state = state_.get();
  run_on_main(*state, [state, name = std::move(name), payload_json = std::move(payload_json)] {
    deliver_event(*state, name, payload_json);
  });
}

int GtkShell::run(Application& app, const AppContext& context) {
  State& state = *state_;
  state.app = &app;
  state.context = &context;
  // Recorded again because the thread that runs the loop counts, and it need not be the one that
  // constructed the shell.
  state.main_thread = std::this_thread::get_id();

  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "error while running the application: cannot open the display" << std::endl;
    return 1;
  }
  g_set_application_name(context.product_name.c_str());
  handle_quit_signals(state);
  tell_supervisor_stop_signals();

  WebKitWebsiteDataManager* data = nullptr;
  if (state.app_data_dir) {
    std::string base = (*state.app_data_dir / "webview").string();
    std::string cache = (*state.app_data_dir / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  state.web_context = webkit_web_context_new_with_website_data_manager(data);
  // The web context holds its own reference to the data manager, so ours can go.
  g_object_unref(data);
  // The web view's default model: with the document-viewer model there is no memory cache, so
  // every use of a resource (the logo on each page) is fetched again and the page shell's
  // preload of the logo goes unused, with a console warning. Idle memory is the same.
  webkit_web_context_set_cache_model(state.web_context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  register_app_scheme(state);
  if (state.automation) {
    webkit_web_context_set_automation_allowed(state.web_context, TRUE);
    g_signal_connect(state.web_context, "automation-started", G_CALLBACK(on_automation_started), &state);
  }

  for (const auto& config : context.windows) {
    if (!config.create) continue;
    WindowSpec spec{config, context.start_url(config), nullptr};
    // The path is appended as it stands, so it has to bring its own leading slash: `/test.html`
    // gives the origin followed by `/test.html`.
    if (config.label == kMainWindowLabel && state.options.start_path_override)
      spec.url = std::string(kAppOrigin) + *state.options.start_path_override;
    if (auto opened = open_window(state, std::move(spec)); !opened) {
      std::cerr << "error while creating window " << config.label << ": " << opened.error() << std::endl;
      return 1;
    }
  }

  // Runs after the windows are open and before the loop starts, so the hook can already find them
  // by label.
  if (auto setup = app.run_setup_hook(); !setup) {
    std::cerr << "error while running the set-up hook: " << setup.error() << std::endl;
    return 1;
  }
  // The loop's beat: it stops when the loop hangs, and the watcher lets go of the held keys.
  const guint beat = g_timeout_add(static_cast<guint>(kMainLoopBeatInterval.count()), [](gpointer) -> gboolean {
    beat_main_loop();
    return G_SOURCE_CONTINUE;
  }, nullptr);
  gtk_main();
  g_source_remove(beat);
  end_main_loop_beat();
  // An orderly end, whatever follows: a kiosk that quit is not brought back.
  tell_supervisor_quit();

  // Windows still open when the loop ends (process exit) go before the web context.
  for (const auto& w : state.all_windows())
    if (GtkWindow* gw = w->gtk_window()) gtk_widget_destroy(GTK_WIDGET(gw));
  {
    std::lock_guard lock(state.windows_mutex);
    state.windows.clear();
  }
  g_object_unref(state.web_context);
  state.web_context = nullptr;
  return state.exit_code;
}

}  // namespace studio
