#pragma once
// Internals shared by the GTK shell's files. Everything here lives on the main thread unless
// a member says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/app_context.hpp"
#include "web/page_answer_watch.hpp"
#include "web/page_loss_pauses.hpp"
#include "core/command_table.hpp"
#include "core/application.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace studio {

class GtkShellWindow;

// The test hook of web_process_park.cpp; nothing unless the starter asked for it.
void park_next_web_process_if_asked();

struct GtkShell::State {
  std::vector<std::string> args;
  std::optional<std::filesystem::path> app_data_dir;
  GtkShellOptions options;
  bool automation = false;
  std::thread::id main_thread;

  Application* app = nullptr;
  const AppContext* context = nullptr;
  WebKitWebContext* web_context = nullptr;
  int exit_code = 0;
  bool quitting = false;

  // Looked up from any thread (Shell::window), changed on the main thread only.
  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows;

  std::shared_ptr<GtkShellWindow> find_window(std::string_view label) const;
  std::vector<std::shared_ptr<GtkShellWindow>> all_windows() const;
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  void quit(int code);
};

// Runs `work` on the main thread: at once when already there, else queued to the main loop.
void run_on_main(GtkShell::State& state, std::function<void()> work);

struct WindowSpec {
  WindowConfig config;
  std::string url;  // absolute address to load
  GtkWindow* parent = nullptr;
};

// A window's plain message in its page's place (page_away_message.cpp): the message, what
// runs on the robots and, while anything runs, a Stop that ends it all.
class PageAwayMessage {
 public:
  PageAwayMessage(GtkShell::State& state, std::string window_label, const std::string& text, const char* css_rule);
  ~PageAwayMessage();
  PageAwayMessage(const PageAwayMessage&) = delete;
  PageAwayMessage& operator=(const PageAwayMessage&) = delete;
  GtkWidget* widget() const { return box_; }

 private:
  void refresh();
  static gboolean on_tick(gpointer self);
  static void on_stop_clicked(GtkButton* button, gpointer self);

  GtkShell::State& state_;
  const std::string window_label_;
  GtkWidget* box_ = nullptr;
  GtkWidget* runs_ = nullptr;
  GtkWidget* stop_ = nullptr;
  guint timer_ = 0;
  std::vector<std::string> shown_;
  bool shown_once_ = false;
  bool stopping_ = false;
};

class GtkShellWindow : public ShellWindow, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  static std::shared_ptr<GtkShellWindow> create(GtkShell::State& state, const WindowSpec& spec);
  ~GtkShellWindow() override;

  std::string label() const override { return label_; }
  bool is_webview() const override { return true; }
  std::expected<void, std::string> set_fullscreen(bool on) override;
  std::expected<void, std::string> set_decorations(bool on) override;
  std::expected<void, std::string> set_resizable(bool on) override;
  std::expected<void, std::string> set_cursor_visible(bool on) override;
  std::expected<void, std::string> eval(std::string_view script) override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const std::string& token() const { return token_; }
  // The address of the document now shown (updated when a load commits).
  const std::string& committed_uri() const { return committed_uri_; }

  // Close through the window-event hook, as a click on the title bar's close button does.
  bool request_close();
  void hide();
  bool is_fullscreen() const { return fullscreen_; }
  // What the program asked for; GTK's own flag stays on while the window is full screen.
  bool is_resizable() const { return resizable_; }

  void add_listener(const std::string& event, std::int64_t id) { listeners_[event].insert(id); }
  void remove_listener(const std::string& event, std::int64_t id);
  // Hands an event to the page's listeners (if it has any for that name).
  void deliver(const std::string& event, const std::string& event_json, const std::string& payload_json);

 private:
  GtkShellWindow(GtkShell::State& state, std::string label) : state_(state), label_(std::move(label)) {}
  void build(const WindowSpec& spec);
  void run_script(const std::string& script);
  void on_load_changed(WebKitLoadEvent event);
  void on_destroyed();
  // The web process ended: the core releases what the page held, and the page is loaded again
  // after a pause that grows with the recent losses; a kiosk shows meanwhile when. The desktop
  // gives up on a page lost too often lately.
  void on_page_lost(WebKitWebProcessTerminationReason reason);
  void reload_lost_page();
  // The page's answers, watched while a document is shown: a silent page is treated as one
  // that is away (its keys let go, the window's own Stop), and past the bound its web process
  // is ended so the page comes back as after a crash.
  void watch_page_answers();
  void ask_page();
  void on_page_not_answering();
  void on_page_answering_again();
  bool in_kiosk() const;
  // Replaces the web view with a plain message; nothing starts a web process for it again.
  void give_up_on_page();
  // A plain message in the web view's place (the view kept), and the view back in the window.
  void show_message(const std::string& text, const char* css_rule);
  void unpark_view();
  // True when the decision was taken here; false leaves it to the web view.
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  // Loads an address once the main loop is idle again.
  void load_later(std::string uri);
  void cover_monitor();
  void restore_from_cover();
  void apply_resizable();
  // A covering window follows its monitor when the screen's size or monitors change.
  void follow_monitors();
  void stop_following_monitors();

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_responsive_changed(GObject*, GParamSpec*, gpointer self);

  GtkShell::State& state_;
  std::string label_;
  std::string token_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitUserStyleSheet* hide_cursor_sheet_ = nullptr;
  std::string committed_uri_;
  std::string start_uri_;
  std::string lost_uri_;
  bool committed_once_ = false;
  PageLossHistory page_losses_;
  bool page_given_up_ = false;
  // The view is out of the window, a message in its place.
  bool view_parked_ = false;
  std::unique_ptr<PageAwayMessage> message_;
  PageAnswerWatch page_answers_;
  guint page_answer_timer_ = 0;
  bool fullscreen_ = false;
  bool covering_ = false;
  bool fullscreen_wanted_ = false;
  bool resizable_ = true;
  GdkScreen* screen_ = nullptr;
  std::vector<gulong> screen_handlers_;
  int saved_width_ = 0, saved_height_ = 0, min_width_ = 0, min_height_ = 0;
  bool destroyed_ = false;
  std::vector<std::string> pending_scripts_;
  std::map<std::string, std::set<std::int64_t>> listeners_;
};

// The page-side bridge installed before the page's own scripts.
std::string bridge_script(std::string_view window_label, std::string_view token,
                          const std::vector<std::string>& dev_origins);

// One message from a page: checks the caller's rights, then runs a plugin command or one of the
// program's commands and answers the page.
void handle_page_message(GtkShell::State& state, GtkShellWindow& window, const std::string& text,
                         std::function<void(CommandResult)> reply);

// Plugin commands implemented by the shell; false when the key names none.
bool run_plugin_command(GtkShell::State& state, GtkShellWindow& caller, std::string_view key, const Json& args,
                        std::function<void(CommandResult)> reply);

// The updater plugin's commands: check for a release, then download and install it.
void run_updater_check(GtkShell::State& state, std::function<void(CommandResult)> reply);
void run_updater_install(GtkShell::State& state, GtkShellWindow& caller, const Json& args,
                         std::function<void(CommandResult)> reply);
// The program file a restart starts: the newly installed one after a self-update.
std::string restart_program_path(GtkShell::State& state);
// Hands an address (a web link, a folder's file URI) to the system's handler, or to the
// opener the shell was given.
std::expected<void, std::string> open_with_system(GtkShell::State& state, const std::string& uri);

// Delivers an event (already serialised) to every window, or to the one labelled `target`.
void deliver_event(GtkShell::State& state, const std::string& event, const std::string& payload_json,
                   const std::optional<std::string>& target = std::nullopt);

// Serves the program's origin from the bundle.
void register_app_scheme(GtkShell::State& state);

// Creates a window at run time (label unique) and emits "studio://window-created".
std::expected<std::shared_ptr<GtkShellWindow>, std::string> open_window(GtkShell::State& state, WindowSpec spec);

}  // namespace studio
