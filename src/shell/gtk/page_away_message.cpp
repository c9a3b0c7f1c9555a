// What the window shows while its page is away: its own message, what runs on the robots, and
// a Stop that ends all of it. The page's own Stop is gone with the page, and a kiosk's pause
// before the next page may last minutes; the arms must not wait for it.
#include <algorithm>
#include <iostream>

#include "shell/gtk/shell_state.hpp"

namespace studio {

namespace {

// The kiosk theme's red-600, as the page's own Stop buttons are drawn.
constexpr const char* kStopCss =
    "#page-away-stop { background: #dc2626; color: #ffffff; font-size: 22px; font-weight: bold; padding: 12px 40px; "
    "border: none; border-radius: 8px; box-shadow: none; text-shadow: none; }";
// Often enough that a run started or ended elsewhere shows before an operator reaches for it.
constexpr guint kRefreshMs = 500;

void style(GtkWidget* widget, const char* css_rule) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, css_rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

GtkWidget* centred_label(const char* name, const char* css_rule) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
  gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
  gtk_widget_set_name(label, name);
  style(label, css_rule);
  return label;
}

bool runs_to_its_end(const std::string& name) { return name.ends_with(Application::kRunsToItsEnd); }

// What the Stop says once pressed: a run that has no stop is not shown as stopping.
const char* pressed_label(const std::vector<std::string>& running) {
  if (std::all_of(running.begin(), running.end(), runs_to_its_end)) return "Runs to its end: it has no stop";
  return "Stopping...";
}

std::string runs_text(const std::vector<std::string>& running) {
  std::string text = "Running now: ";
  for (std::size_t i = 0; i < running.size(); ++i) text += (i ? ", " : "") + running[i];
  return text + ".";
}

}  // namespace

PageAwayMessage::PageAwayMessage(GtkShell::State& state, std::string window_label, const std::string& text,
                                 const char* css_rule)
    : state_(state), window_label_(std::move(window_label)) {
  // Ours until we go, whether the window went first or not.
  box_ = GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 24)));
  gtk_widget_set_halign(box_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box_, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(box_, 32);
  gtk_widget_set_margin_end(box_, 32);
  // Large and light on the window's own dark colour, readable on the robot's smallest screen.
  GtkWidget* message = centred_label("page-lost-message", css_rule);
  gtk_label_set_text(GTK_LABEL(message), text.c_str());
  runs_ = centred_label("page-lost-message", css_rule);
  stop_ = gtk_button_new_with_label("Stop");
  gtk_widget_set_name(stop_, "page-away-stop");
  gtk_widget_set_halign(stop_, GTK_ALIGN_CENTER);
  style(stop_, kStopCss);
  g_signal_connect(stop_, "clicked", G_CALLBACK(on_stop_clicked), this);
  gtk_box_pack_start(GTK_BOX(box_), message, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box_), runs_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box_), stop_, FALSE, FALSE, 0);
  gtk_widget_show(message);
  gtk_widget_show(box_);
  std::cerr << "The window " << window_label_ << " shows: " << text << std::endl;
  refresh();
  timer_ = g_timeout_add(kRefreshMs, on_tick, this);
}

PageAwayMessage::~PageAwayMessage() {
  if (timer_) g_source_remove(timer_);
  gtk_widget_destroy(box_);
  g_object_unref(box_);
}

void PageAwayMessage::refresh() {
  auto running = state_.app->running_operations();
  if (running == shown_ && shown_once_) return;
  shown_once_ = true;
  shown_ = std::move(running);
  if (shown_.empty()) {
    stopping_ = false;
    gtk_widget_hide(runs_);
    gtk_widget_hide(stop_);
    std::cerr << "The window " << window_label_ << " shows nothing running" << std::endl;
    return;
  }
  const std::string text = runs_text(shown_);
  gtk_label_set_text(GTK_LABEL(runs_), text.c_str());
  gtk_button_set_label(GTK_BUTTON(stop_), stopping_ ? pressed_label(shown_) : "Stop");
  gtk_widget_show(runs_);
  gtk_widget_show(stop_);
  std::cerr << "The window " << window_label_ << " shows: " << text << " with its Stop" << std::endl;
}

gboolean PageAwayMessage::on_tick(gpointer self) {
  static_cast<PageAwayMessage*>(self)->refresh();
  return G_SOURCE_CONTINUE;
}

// Every press is passed on, a second one too: a stop that did not take is asked again.
void PageAwayMessage::on_stop_clicked(GtkButton* button, gpointer self) {
  auto* message = static_cast<PageAwayMessage*>(self);
  message->stopping_ = true;
  const char* label = pressed_label(message->shown_);
  gtk_button_set_label(button, label);
  std::cerr << "The window " << message->window_label_ << "'s Stop was pressed; it says: " << label << std::endl;
  message->state_.app->on_window_event(WindowEvent{message->window_label_, WindowEventKind::StopPressed});
}

}  // namespace studio
