// The bare WebKitGTK program the studio's start-up is measured against: one window, one page
// with a module script on a custom scheme, exit after the first painted frame (two nested
// animation frames). With "--stay" it keeps running, for the memory comparison.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title>"
    "<script type=module src=\"/app.js\"></script></head>"
    "<body style=\"background:#0f172a;color:#fff\"><main>bare page</main></body></html>";
const char* kScript =
    "requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.done.postMessage('')));";

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  bool script = path && std::strcmp(path, "/app.js") == 0;
  const char* body = script ? kScript : kPage;
  GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(body)));
  webkit_uri_scheme_response_set_content_type(response, script ? "text/javascript" : "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool stay = false;

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--stay") == 0) stay = true;
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "done");
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) {
                     if (!stay) gtk_main_quit();
                   }), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
