// The bare WebKitGTK program the studio's start-up is measured against: one window, one page
// with a module script on a custom scheme, exit after the first painted frame (two nested
// animation frames). With "--stay" it keeps running, for the memory and screen comparisons.
// With "--roundtrip" the page times raw script-message round trips (a message handler that
// answers at once with a short text) and the program prints their median in ms and exits.
// With "--serve DIR" it serves the files of DIR instead (a frontend build, "/" and folders
// from their index.html), so a bundle's own cost can be told from the program's; "--path P"
// opens P instead of "/", and "--cover" sizes the window to the screen, as a kiosk's is.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title>"
    "<script type=module src=\"/app.js\"></script></head>"
    "<body style=\"background:#0f172a;color:#fff\"><main>bare page</main></body></html>";
const char* kScript =
    "requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.done.postMessage('')));";
// Timed as the studio's invoke is timed by the window benchmark: batches of 20 after a warm-up.
const char* kRoundTripScript = R"JS(
const raw = window.webkit.messageHandlers.raw;
const message = JSON.stringify({ t: 'x'.repeat(48), c: 'get_app_mode', a: {} });
(async () => {
  for (let i = 0; i < 100; i++) await raw.postMessage(message);
  const perCall = [];
  for (let b = 0; b < 50; b++) {
    const t = performance.now();
    for (let i = 0; i < 20; i++) await raw.postMessage(message);
    perCall.push((performance.now() - t) / 20);
  }
  perCall.sort((a, b) => a - b);
  window.webkit.messageHandlers.done.postMessage(String((perCall[24] + perCall[25]) / 2));
})();
)JS";

bool stay = false;
bool roundtrip = false;
const char* serve_dir = nullptr;
const char* start_path = "/";
bool cover = false;

const char* type_of(const std::string& file) {
  auto ends = [&](const char* s) { return file.size() >= std::strlen(s) && file.compare(file.size() - std::strlen(s), std::string::npos, s) == 0; };
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  return "text/html";
}

void serve_file(WebKitURISchemeRequest* request, const char* path) {
  std::string file = std::string(serve_dir) + (path ? path : "/");
  if (file.back() == '/') file += "index.html";
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &bytes, &size, nullptr)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no %s", file.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, type_of(file));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (serve_dir) {
    serve_file(request, path);
    return;
  }
  bool script = path && std::strcmp(path, "/app.js") == 0;
  const char* body = script ? (roundtrip ? kRoundTripScript : kScript) : kPage;
  GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(body)));
  webkit_uri_scheme_response_set_content_type(response, script ? "text/javascript" : "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stay") == 0) stay = true;
    if (std::strcmp(argv[i], "--roundtrip") == 0) roundtrip = true;
    if (std::strcmp(argv[i], "--serve") == 0 && i + 1 < argc) serve_dir = argv[++i];
    if (std::strcmp(argv[i], "--path") == 0 && i + 1 < argc) start_path = argv[++i];
    if (std::strcmp(argv[i], "--cover") == 0) cover = true;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "done");
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     if (roundtrip) {
                       char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       std::printf("%s\n", text);
                       std::fflush(stdout);
                       g_free(text);
                     }
                     if (!stay) gtk_main_quit();
                   }), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "raw", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::raw",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":false}");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (cover) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    gtk_window_set_default_size(GTK_WINDOW(window), area.width, area.height);
  } else {
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  std::string uri = std::string("bare://localhost") + start_path;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
