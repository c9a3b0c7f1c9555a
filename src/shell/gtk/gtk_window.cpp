#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "common/json.hpp"
#include "core/app_mode.hpp"
#include "web/access_control.hpp"
#include "web/navigation_policy.hpp"
#include "web/opener_policy.hpp"
#include "shell/gtk/shell_state.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace studio {

namespace {

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

GdkRGBA to_gdk(const Rgba& c) { return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0}; }

std::string css_color(const Rgba& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "rgba(%d,%d,%d,%.3f)", c.red, c.green, c.blue, c.alpha / 255.0);
  return buf;
}

bool window_manager_does_fullscreen(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen))
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
#endif
  return true;
}

// The work area of the monitor a new window opens on: the primary one, else the first.
std::optional<GdkRectangle> opening_workarea(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

constexpr const char* kPageGivenUpText =
    "The studio's page stopped working several times and was not restarted again. Quit the studio and start it "
    "again.";

// The kiosk theme's page colours (the body's background and text), so the message reads as the page it stands for.
constexpr const char* kKioskMessageCss = "#page-lost-message { color: #ffffff; font-size: 22px; }";
constexpr const char* kDesktopMessageCss = "#page-lost-message { color: #f2f2f2; font-size: 22px; }";

// "in 16 seconds (at 10:42:05)", the time of day on the robot's own clock.
std::string page_retry_text(std::chrono::milliseconds pause) {
  const auto seconds = static_cast<long long>((pause.count() + 999) / 1000);
  std::string at;
  if (GDateTime* now = g_date_time_new_now_local()) {
    if (GDateTime* then = g_date_time_add_seconds(now, static_cast<gdouble>(seconds))) {
      if (gchar* text = g_date_time_format(then, "%H:%M:%S")) {
        at = text;
        g_free(text);
      }
      g_date_time_unref(then);
    }
    g_date_time_unref(now);
  }
  return fmt::format("The studio's page stopped working. It will be tried again in {} second{}{}.", seconds,
                     seconds == 1 ? "" : "s", at.empty() ? "" : " (at " + at + ")");
}

const char* termination_reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated by the program";
  }
  return "ended";
}

// A test hook: one pause after every loss, long enough for a test to reach what the window
// shows meanwhile. Honoured only when the starter set TANDRELL_TEST_PAGE_LOSS_PAUSE_MS.
std::chrono::milliseconds page_loss_pause_for(std::chrono::milliseconds pause) {
  const char* asked = std::getenv("TANDRELL_TEST_PAGE_LOSS_PAUSE_MS");
  if (!asked || !*asked) return pause;
  char* end = nullptr;
  const long long ms = std::strtoll(asked, &end, 10);
  return end && !*end && ms > 0 ? std::chrono::milliseconds(ms) : pause;
}

// A test hook: how long a silent page may stay silent before its web process is ended, so a
// test can tap the window's Stop first or see the end soon. Honoured only when the starter set
// TANDRELL_TEST_PAGE_ANSWER_GIVE_UP_MS.
std::chrono::milliseconds page_answer_give_up() {
  const char* asked = std::getenv("TANDRELL_TEST_PAGE_ANSWER_GIVE_UP_MS");
  if (!asked || !*asked) return kPageAnswerGiveUp;
  char* end = nullptr;
  const long long ms = std::strtoll(asked, &end, 10);
  return end && !*end && ms > 0 ? std::chrono::milliseconds(ms) : kPageAnswerGiveUp;
}

std::string page_silent_text(std::chrono::milliseconds give_up) {
  const auto seconds = static_cast<long long>((give_up.count() + 999) / 1000);
  return fmt::format(
      "The studio's page stopped answering. Every held key was let go. If it does not answer within {} seconds of "
      "going silent, it is started again.",
      seconds);
}

constexpr const char* kHideCursorCss = "*, *::before, *::after { cursor: none !important; }";

}  // namespace

std::shared_ptr<GtkShellWindow> GtkShellWindow::create(GtkShell::State& state, const WindowSpec& spec) {
  std::shared_ptr<GtkShellWindow> window(new GtkShellWindow(state, spec.config.label));
  window->build(spec);
  return window;
}

GtkShellWindow::~GtkShellWindow() {
  if (page_answer_timer_) g_source_remove(page_answer_timer_);
  stop_following_monitors();
  // Held by us alone while a plain message takes its place in the window.
  if (view_parked_ && view_) g_object_unref(view_);
  if (hide_cursor_sheet_) webkit_user_style_sheet_unref(hide_cursor_sheet_);
  if (content_) g_object_unref(content_);
}

void GtkShellWindow::build(const WindowSpec& spec) {
  const WindowConfig& c = spec.config;
  token_ = random_token();

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "studio", nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::studio", G_CALLBACK(on_script_message), this);

  const auto& dev_origins = state_.context->access.remote_origins();
  std::vector<std::string> allow = {std::string(kAppOrigin) + "/*"};
  for (const auto& o : dev_origins) allow.push_back(o + "/*");
  std::vector<const char*> allow_list;
  for (const auto& a : allow) allow_list.push_back(a.c_str());
  allow_list.push_back(nullptr);
  std::string source = bridge_script(label_, token_, dev_origins);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(),
                                                    nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, c.javascript_enabled);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, state_.context->development_build);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_.web_context, "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       state_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  GdkRGBA background = to_gdk(c.background_color);
  webkit_web_view_set_background_color(view_, &background);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, c.title.c_str());
  // A screen smaller than the asked size would leave the page's bottom (the side bar's
  // Settings) off it: the window opens no larger than the screen's work area.
  int width = c.width, height = c.height, min_width = c.min_width, min_height = c.min_height;
  if (auto area = opening_workarea(window_)) {
    width = std::min(width, area->width);
    height = std::min(height, area->height);
    min_width = std::min(min_width, area->width);
    min_height = std::min(min_height, area->height);
  }
  gtk_window_set_default_size(window_, width, height);
  GdkGeometry hints{};
  int mask = GDK_HINT_MIN_SIZE;
  hints.min_width = min_width;
  hints.min_height = min_height;
  if (c.max_width || c.max_height) {
    mask |= GDK_HINT_MAX_SIZE;
    hints.max_width = c.max_width.value_or(G_MAXINT16);
    hints.max_height = c.max_height.value_or(G_MAXINT16);
  }
  gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  min_width_ = min_width;
  min_height_ = min_height;
  resizable_ = c.resizable;
  gtk_window_set_resizable(window_, c.resizable);
  gtk_window_set_decorated(window_, c.decorations);
  gtk_window_set_deletable(window_, c.closable);
  gtk_window_set_keep_above(window_, c.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, c.skip_taskbar);
  gtk_window_set_accept_focus(window_, c.focusable);
  if (c.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (c.x && c.y) gtk_window_move(window_, *c.x, *c.y);
  if (spec.parent) gtk_window_set_transient_for(window_, spec.parent);

  // The window's own colour shows until the web view paints its first frame.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + css_color(c.background_color) + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed_cb), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
  page_answers_ = PageAnswerWatch(page_answer_give_up());
  page_answer_timer_ = g_timeout_add(
      static_cast<guint>(kPageAnswerAskEvery.count()),
      [](gpointer self) -> gboolean {
        static_cast<GtkShellWindow*>(self)->watch_page_answers();
        return G_SOURCE_CONTINUE;
      },
      this);
  follow_monitors();

  if (c.maximized) gtk_window_maximize(window_);
  if (c.fullscreen) set_fullscreen(true);
  start_uri_ = spec.url;
  webkit_web_view_load_uri(view_, spec.url.c_str());
  if (c.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (c.focus) gtk_window_present(window_);
  }
}

std::expected<void, std::string> GtkShellWindow::set_fullscreen(bool on) {
  if (destroyed_) return std::unexpected(std::string("window destroyed"));
  fullscreen_wanted_ = on;
  apply_resizable();
  if (on) gtk_window_fullscreen(window_);
  else gtk_window_unfullscreen(window_);
  // A kiosk computer may run its display with no window manager, which is what carries out
  // a full-screen request; then the window covers its monitor by itself.
  if (!window_manager_does_fullscreen(window_)) {
    if (on) cover_monitor();
    else restore_from_cover();
  }
  fullscreen_ = on;
  return {};
}

// GTK sizes a window that is not resizable from its default size, whatever its hints say, and
// window managers refuse full screen to a window of fixed size that differs from its monitor's.
// So a full-screen window stays resizable for GTK; the wish holds again when it leaves full screen.
void GtkShellWindow::apply_resizable() {
  gtk_window_set_resizable(window_, resizable_ || fullscreen_wanted_);
}

void GtkShellWindow::follow_monitors() {
  GdkScreen* screen = gtk_window_get_screen(window_);
  auto changed = +[](GdkScreen*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (w->covering_ && !w->destroyed_) w->cover_monitor();
  };
  screen_handlers_ = {g_signal_connect(screen, "size-changed", G_CALLBACK(changed), this),
                      g_signal_connect(screen, "monitors-changed", G_CALLBACK(changed), this)};
  screen_ = screen;
}

void GtkShellWindow::stop_following_monitors() {
  if (!screen_) return;
  for (gulong id : screen_handlers_) g_signal_handler_disconnect(screen_, id);
  screen_ = nullptr;
}

void GtkShellWindow::cover_monitor() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  if (!covering_) gtk_window_get_size(window_, &saved_width_, &saved_height_);
  covering_ = true;
  GdkGeometry hints{};
  hints.min_width = hints.max_width = area.width;
  hints.min_height = hints.max_height = area.height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_move(window_, area.x, area.y);
  gtk_window_resize(window_, area.width, area.height);
}

void GtkShellWindow::restore_from_cover() {
  if (!covering_) return;
  covering_ = false;
  GdkGeometry hints{};
  hints.min_width = min_width_;
  hints.min_height = min_height_;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_resize(window_, saved_width_, saved_height_);
}

std::expected<void, std::string> GtkShellWindow::set_decorations(bool on) {
  if (destroyed_) return std::unexpected(std::string("window destroyed"));
  gtk_window_set_decorated(window_, on);
  return {};
}

std::expected<void, std::string> GtkShellWindow::set_resizable(bool on) {
  if (destroyed_) return std::unexpected(std::string("window destroyed"));
  resizable_ = on;
  apply_resizable();
  return {};
}

std::expected<void, std::string> GtkShellWindow::set_cursor_visible(bool on) {
  if (destroyed_) return std::unexpected(std::string("window destroyed"));
  // The web view sets its own cursor on every pointer move, so the page's style hides it too.
  if (!on && !hide_cursor_sheet_) {
    hide_cursor_sheet_ = webkit_user_style_sheet_new(kHideCursorCss, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content_, hide_cursor_sheet_);
  } else if (on && hide_cursor_sheet_) {
    webkit_user_content_manager_remove_style_sheet(content_, hide_cursor_sheet_);
    webkit_user_style_sheet_unref(hide_cursor_sheet_);
    hide_cursor_sheet_ = nullptr;
  }
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
    GdkCursor* cursor = on ? nullptr : gdk_cursor_new_from_name(gdk_window_get_display(gdk), "none");
    gdk_window_set_cursor(gdk, cursor);
    if (cursor) g_object_unref(cursor);
  }
  return {};
}

std::expected<void, std::string> GtkShellWindow::eval(std::string_view script) {
  if (destroyed_) return std::unexpected(std::string("window destroyed"));
  // Before the first document exists a script would run in the empty initial page; keep it
  // until the page has committed.
  if (!committed_once_) pending_scripts_.emplace_back(script);
  else run_script(std::string(script));
  return {};
}

void GtkShellWindow::run_script(const std::string& script) {
  // A script would start a web process for a page that is not to come back, or not yet. A page
  // that is only silent still has its process: what it is sent waits there for it.
  if (page_given_up_ || (view_parked_ && !page_answers_.not_answering())) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShellWindow::remove_listener(const std::string& event, std::int64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

void GtkShellWindow::deliver(const std::string& event, const std::string& event_json, const std::string& payload_json) {
  if (destroyed_ || !listeners_.contains(event)) return;
  run_script("window.__STUDIO__&&window.__STUDIO__._deliver(" + event_json + "," + payload_json + ");");
}

bool GtkShellWindow::request_close() {
  if (destroyed_) return true;
  if (!state_.app->on_window_event(WindowEvent{label_, WindowEventKind::CloseRequested})) return false;
  gtk_widget_destroy(GTK_WIDGET(window_));
  return true;
}

void GtkShellWindow::hide() {
  if (!destroyed_) gtk_widget_hide(GTK_WIDGET(window_));
}

void GtkShellWindow::on_load_changed(WebKitLoadEvent event) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view_);
  committed_uri_ = uri ? uri : "";
  if (state_.options.on_document_committed) state_.options.on_document_committed(label_, committed_uri_);
  // A new document has none of the old one's listeners.
  listeners_.clear();
  // A document committed is a page that runs again, should it have been taken for silent.
  if (page_answers_.not_answering()) on_page_answering_again();
  if (!page_given_up_) page_answers_.start();
  if (!committed_once_) {
    committed_once_ = true;
    auto scripts = std::move(pending_scripts_);
    pending_scripts_.clear();
    for (const auto& s : scripts) run_script(s);
  }
}

void GtkShellWindow::on_destroyed() {
  if (destroyed_) return;
  destroyed_ = true;
  page_answers_.stop();
  if (page_answer_timer_) g_source_remove(page_answer_timer_);
  page_answer_timer_ = 0;
  // Its refresh would touch widgets the window took with it.
  message_.reset();
  stop_following_monitors();
  auto self = shared_from_this();
  {
    std::lock_guard lock(state_.windows_mutex);
    state_.windows.erase(label_);
  }
  state_.app->on_window_event(WindowEvent{label_, WindowEventKind::Destroyed});
  Json payload = Json::object();
  payload["label"] = label_;
  deliver_event(state_, "studio://window-destroyed", to_json_text(payload));
  if (state_.all_windows().empty()) state_.quit(state_.exit_code);
}

bool GtkShellWindow::in_kiosk() const {
  auto mode = state_.app->state<AppMode>();
  return mode && mode->kiosk;
}

void GtkShellWindow::on_page_lost(WebKitWebProcessTerminationReason reason) {
  if (destroyed_ || state_.quitting || page_given_up_) return;
  page_answers_.stop();
  // The dead page's listeners are gone with it; the reloaded one registers its own.
  listeners_.clear();
  const char* why = termination_reason_text(reason);
  state_.app->on_window_event(WindowEvent{label_, WindowEventKind::PageLost, why});

  auto loss = page_losses_.record(std::chrono::steady_clock::now());
  loss.pause = page_loss_pause_for(loss.pause);
  // The desktop's window can be closed, which quits and saves what runs; a kiosk offers no
  // quit, so it never gives up on its page.
  const bool kiosk = in_kiosk();
  if (!kiosk && loss.within_span > kPageReloadsPerSpan) {
    give_up_on_page();
    state_.app->on_window_event(WindowEvent{
        label_, WindowEventKind::PageGivenUp,
        fmt::format("it was lost {} times within {} s; the window says: {}", loss.within_span, kPageLossSpan.count(),
                    kPageGivenUpText)});
    return;
  }
  // The address the page showed when it died (its own navigations within the document too);
  // a successor that died while it loaded keeps the address it was loading.
  if (!view_parked_) {
    const char* shown = webkit_web_view_get_uri(view_);
    lost_uri_ = shown && *shown ? shown : committed_uri_;
  }
  std::cerr << "The web process of window " << label_ << " " << why << " (loss " << loss.streak
            << " in a row); its page loads again in " << loss.pause.count() << " ms: " << lost_uri_ << std::endl;
  if (kiosk) show_message(page_retry_text(loss.pause), kKioskMessageCss);
  auto* weak = new std::weak_ptr<GtkShellWindow>(weak_from_this());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(loss.pause.count()),
      [](gpointer data) -> gboolean {
        if (auto w = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock()) w->reload_lost_page();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(data); });
}

void GtkShellWindow::reload_lost_page() {
  if (destroyed_ || state_.quitting || page_given_up_) return;
  unpark_view();
  park_next_web_process_if_asked();
  // Loaded afresh rather than reloaded: a reload after the crash goes back to the history
  // entry of the first page, not the one shown. The bridge script and its token are the
  // window's and come with the new document.
  webkit_web_view_load_uri(view_, (lost_uri_.empty() ? start_uri_ : lost_uri_).c_str());
}

void GtkShellWindow::give_up_on_page() {
  page_given_up_ = true;
  page_answers_.stop();
  pending_scripts_.clear();
  show_message(kPageGivenUpText, kDesktopMessageCss);
}

void GtkShellWindow::show_message(const std::string& text, const char* css_rule) {
  if (!view_parked_) {
    // The view stays ours (commands may still name it) but leaves the window.
    g_object_ref(view_);
    gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    view_parked_ = true;
  }
  message_.reset();
  message_ = std::make_unique<PageAwayMessage>(state_, label_, text, css_rule);
  gtk_container_add(GTK_CONTAINER(window_), message_->widget());
}

void GtkShellWindow::unpark_view() {
  if (!view_parked_) return;
  message_.reset();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_object_unref(view_);
  view_parked_ = false;
  gtk_widget_show(GTK_WIDGET(view_));
}

void GtkShellWindow::watch_page_answers() {
  if (destroyed_ || state_.quitting) return;
  const auto now = PageAnswerWatch::Clock::now();
  switch (page_answers_.tick(now)) {
    case PageAnswerWatch::Step::Wait: return;
    case PageAnswerWatch::Step::Ask: ask_page(); return;
    case PageAnswerWatch::Step::NotAnswering: on_page_not_answering(); return;
    case PageAnswerWatch::Step::AnsweringAgain: on_page_answering_again(); return;
    case PageAnswerWatch::Step::EndWebProcess:
      std::cerr << "The page of window " << label_ << " has not answered for "
                << page_answers_.silent_for(now).count() << " ms; its web process is ended" << std::endl;
      webkit_web_view_terminate_web_process(view_);
      return;
  }
}

// A script in a world of its own, out of the page's code's sight: its answer comes only from a
// web process whose main thread runs.
void GtkShellWindow::ask_page() {
  struct Question {
    std::weak_ptr<GtkShellWindow> window;
    unsigned generation;
  };
  auto* question = new Question{weak_from_this(), page_answers_.generation()};
  webkit_web_view_evaluate_javascript(
      view_, "0", -1, "studio-answer", nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Question> asked(static_cast<Question*>(data));
        // A web process that ended (or is being ended) fails the question: that is no answer.
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (!value) return;
        g_object_unref(value);
        auto w = asked->window.lock();
        if (!w || w->destroyed_ || asked->generation != w->page_answers_.generation()) return;
        w->page_answers_.answered();
        // Shown again at once rather than at the next tick.
        if (w->page_answers_.not_answering()) w->watch_page_answers();
      },
      question);
}

void GtkShellWindow::on_page_not_answering() {
  const auto silent = page_answers_.silent_for(PageAnswerWatch::Clock::now());
  std::cerr << "The page of window " << label_ << " has not answered for " << silent.count()
            << " ms; every held key is let go and the window shows its own Stop" << std::endl;
  state_.app->on_window_event(
      WindowEvent{label_, WindowEventKind::PageNotAnswering, fmt::format("no answer for {} ms", silent.count())});
  // Where it comes back to, should it be ended.
  if (!view_parked_) {
    const char* shown = webkit_web_view_get_uri(view_);
    lost_uri_ = shown && *shown ? shown : committed_uri_;
  }
  show_message(page_silent_text(page_answer_give_up()), in_kiosk() ? kKioskMessageCss : kDesktopMessageCss);
}

void GtkShellWindow::on_page_answering_again() {
  std::cerr << "The page of window " << label_ << " answers again; it is shown again" << std::endl;
  unpark_view();
}

void GtkShellWindow::on_responsive_changed(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  const bool responsive = webkit_web_view_get_is_web_process_responsive(w->view_);
  std::cerr << "WebKit finds the web process of window " << w->label_ << (responsive ? " responsive" : " unresponsive")
            << std::endl;
  w->page_answers_.set_responsive(responsive, PageAnswerWatch::Clock::now());
  w->watch_page_answers();
}

gboolean GtkShellWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // Returning TRUE keeps the window.
  return w->state_.app->on_window_event(WindowEvent{w->label_, WindowEventKind::CloseRequested}) ? FALSE : TRUE;
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                               gpointer self) {
  static_cast<GtkShellWindow*>(self)->on_page_lost(reason);
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) { static_cast<GtkShellWindow*>(self)->on_destroyed(); }

void GtkShellWindow::on_view_close(WebKitWebView*, gpointer self) { static_cast<GtkShellWindow*>(self)->request_close(); }

void GtkShellWindow::on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  static_cast<GtkShellWindow*>(self)->on_load_changed(event);
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    w->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

bool GtkShellWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  const AccessTable& access = state_.context->access;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return false;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    // The program's pages refuse to be framed by anyone else's (clickjacking).
    if (!sub_frame_document_allowed(access, uri ? uri : "", committed_uri_)) {
      std::cerr << "Refused to show " << (uri ? uri : "") << " in a frame of " << committed_uri_ << std::endl;
      webkit_policy_decision_ignore(decision);
      return true;
    }
    return false;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && webkit_navigation_action_is_redirect(action) && is_sign_in_callback(label_, uri)) {
    webkit_policy_decision_ignore(decision);
    load_later(uri);
    return true;
  }
  switch (decide_top_navigation(access, label_, uri, new_window)) {
    case NavigationVerdict::Allow: return false;
    case NavigationVerdict::OpenInBrowser:
      webkit_policy_decision_ignore(decision);
      if (auto ok = check_open_url(uri); !ok) std::cerr << ok.error() << std::endl;
      else if (auto opened = open_with_system(state_, uri); !opened)
        std::cerr << "Failed to open url: " << opened.error() << std::endl;
      return true;
    case NavigationVerdict::Refuse:
      std::cerr << "Refused to navigate window " << label_ << " to " << uri << std::endl;
      webkit_policy_decision_ignore(decision);
      return true;
  }
  return false;
}

void GtkShellWindow::load_later(std::string uri) {
  // Not from inside the decision: the web view is still busy with the navigation it stopped.
  auto* job = new std::pair<std::weak_ptr<GtkShellWindow>, std::string>(weak_from_this(), std::move(uri));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<std::pair<std::weak_ptr<GtkShellWindow>, std::string>*>(data);
        if (auto w = j->first.lock(); w && !w->destroyed_) webkit_web_view_load_uri(w->view_, j->second.c_str());
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::pair<std::weak_ptr<GtkShellWindow>, std::string>*>(data); });
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<GtkShellWindow*>(self)->decide_policy(decision, type) ? TRUE : FALSE;
}

gboolean GtkShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                           gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  auto window = w->shared_from_this();
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string message = text ? text : "";
  g_free(text);

  // The reply may come from a pool thread; it is handed back on the main thread, with the
  // objects it needs kept alive until then.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ~Pending() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };
  std::shared_ptr<Pending> pending(
      new Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  GtkShell::State* state = &w->state_;
  auto answer = [state, pending](CommandResult result) {
    Json envelope = Json::object();
    if (result) envelope["ok"] = std::move(*result);
    else envelope["err"] = result.error();
    std::string text = to_json_text(envelope);
    run_on_main(*state, [pending, text = std::move(text)] {
      JSCValue* reply_value = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, reply_value);
      g_object_unref(reply_value);
    });
  };
  handle_page_message(w->state_, *window, message, std::move(answer));
  return TRUE;
}

}  // namespace studio
