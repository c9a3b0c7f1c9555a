#include "shell/gtk/comeback_pause_screen.hpp"

#include <gtk/gtk.h>

#include <iostream>
#include <string>
#include <utility>

namespace studio {

namespace {

// The kiosk theme's page colours, as the window's message while its page is away.
constexpr const char* kPauseCss =
    "window { background-color: rgba(15,23,42,1); } #page-lost-message { color: #ffffff; font-size: 22px; }";
// Often enough that the countdown never stands still for a whole second.
constexpr guint kRefreshMs = 250;

struct PauseScreen {
  std::chrono::steady_clock::time_point starts_at;
  ComebackPauseTextOf text_of;
  GtkWidget* label = nullptr;
  bool settled = false;
  std::string shown;
};

// "10:42:05" on the robot's own clock, `left` from now.
std::string time_of_day_in(std::chrono::milliseconds left) {
  std::string at;
  GDateTime* now = g_date_time_new_now_local();
  if (!now) return at;
  if (GDateTime* then = g_date_time_add(now, std::chrono::duration_cast<std::chrono::microseconds>(left).count())) {
    if (gchar* text = g_date_time_format(then, "%H:%M:%S")) {
      at = text;
      g_free(text);
    }
    g_date_time_unref(then);
  }
  g_date_time_unref(now);
  return at;
}

gboolean refresh(gpointer data) {
  auto* screen = static_cast<PauseScreen*>(data);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(screen->starts_at - std::chrono::steady_clock::now());
  // The time of day is said once, rounded as the countdown is, so it does not flicker.
  const auto whole = std::chrono::milliseconds((left.count() + 999) / 1000 * 1000);
  const auto [text, settled] = screen->text_of(left, left.count() > 0 ? time_of_day_in(whole) : "");
  if (text == screen->shown) return G_SOURCE_CONTINUE;
  const bool newly_settled = settled != screen->settled;
  screen->settled = settled;
  if (screen->shown.empty() || newly_settled)
    std::cerr << "The comeback pause screen shows: " << text << std::endl;
  screen->shown = text;
  gtk_label_set_text(GTK_LABEL(screen->label), text.c_str());
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_comeback_pause_screen(std::chrono::steady_clock::time_point starts_at, ComebackPauseTextOf text_of) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "The comeback pause screen cannot open the display." << std::endl;
    return 1;
  }
  PauseScreen screen{starts_at, std::move(text_of)};

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "The studio starts again");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kPauseCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  screen.label = gtk_label_new(nullptr);
  gtk_widget_set_name(screen.label, "page-lost-message");
  gtk_label_set_line_wrap(GTK_LABEL(screen.label), TRUE);
  gtk_label_set_justify(GTK_LABEL(screen.label), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(screen.label), 40);
  gtk_widget_set_halign(screen.label, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(screen.label, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(screen.label, 32);
  gtk_widget_set_margin_end(screen.label, 32);
  gtk_container_add(GTK_CONTAINER(window), screen.label);

  // A kiosk display may have no window manager to carry out full screen: the window covers its
  // monitor by itself as well.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    gtk_window_move(GTK_WINDOW(window), area.x, area.y);
    gtk_window_set_default_size(GTK_WINDOW(window), area.width, area.height);
  }
  gtk_window_fullscreen(GTK_WINDOW(window));
  refresh(&screen);
  g_timeout_add(kRefreshMs, refresh, &screen);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace studio
