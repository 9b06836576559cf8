// The baseline of pelmar_window_bench: the least a GTK 3 + WebKitGTK program needs to show the
// same page with a bridge. A window with a web view, the page's files through a custom scheme
// (no checks), and a script message handler with a reply that echoes what it gets (and prints
// the page's report). Usage: minimal_webview FOLDER

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string folder;

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::ifstream file(folder + webkit_uri_scheme_request_get_path(request), std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  const std::string text = bytes.str();
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const char* type = path.ends_with(".js") ? "text/javascript" : "text/html";
  GInputStream* stream = g_memory_input_stream_new_from_data(
      g_strndup(text.data(), text.size()), static_cast<gssize>(text.size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(text.size()), type);
  g_object_unref(stream);
}

gboolean echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
              gpointer) {
  // The page's report goes to the bench.
  char* text = jsc_value_to_string(message);
  if (g_str_has_prefix(text, "REPORT ")) {
    std::printf("%s\n", text);
    std::fflush(stdout);
  }
  g_free(text);
  webkit_script_message_reply_return_value(reply, message);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  folder = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  // The engine's sandbox is on, as in the host's window: its helpers count in both.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
