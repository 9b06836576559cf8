/*
 * Shows plain web pages in one top-level GTK window that open() builds on first use and reuses
 * while it stands. GTK and WebKit signals lead to the static callbacks, which pass finished loads,
 * titles and the closing on to the handlers in events_. Closing by the user and by close() both
 * end in onDestroy, so the next open() builds a new window on the same web context.
 */
#include "ui/web_view_windows.h"

#include "ui/gtk_window.h"

namespace pelmar::ui {

// The window goes first, while the members that onDestroy uses still exist; an open window
// therefore still reports closed from here.
WebViewWindows::~WebViewWindows() {
  close();
  g_clear_object(&context_);
}

platform::Status WebViewWindows::open(const std::string& url,
                                      const std::optional<std::string>& title,
                                      platform::WebViewEvents events) {
  events_ = std::move(events);
  if (window_ == nullptr) {
    // Pages from anywhere: nothing of them stays, and nothing of the interface is in reach.
    if (context_ == nullptr) context_ = webkit_web_context_new_ephemeral();
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window_, 1000, 720);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "notify::title", G_CALLBACK(onTitle), this);
    // The user's close button destroys the window; the next open makes a new one.
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    gtk_window_set_skip_taskbar_hint(window_, hiddenFromTaskbar_);
    gtk_window_set_skip_pager_hint(window_, hiddenFromTaskbar_);
  }
  // Set before the load starts, because onTitle reads it. A title given by the caller stays;
  // without one the URL stands in until the page names itself.
  fixedTitle_ = title.has_value();
  gtk_window_set_title(window_, titleForGtk(title.value_or(url)).c_str());
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  return platform::ok();
}

void WebViewWindows::close() {
  if (window_ == nullptr) return;
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void WebViewWindows::onDestroy(GtkWidget*, gpointer self) {
  auto* windows = static_cast<WebViewWindows*>(self);
  // Cleared before closed runs, so a close() from inside that handler finds no window and returns.
  windows->window_ = nullptr;
  windows->view_ = nullptr;
  if (windows->events_.closed) windows->events_.closed();
}

void WebViewWindows::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* windows = static_cast<WebViewWindows*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_FINISHED && windows->events_.pageFinished) {
    windows->events_.pageFinished(uri ? uri : "");
  }
}

void WebViewWindows::onTitle(WebKitWebView* view, GParamSpec*, gpointer self) {
  auto* windows = static_cast<WebViewWindows*>(self);
  const char* title = webkit_web_view_get_title(view);
  if (title == nullptr || windows->window_ == nullptr) return;
  // An empty page title leaves the window's title alone but is still reported.
  if (!windows->fixedTitle_ && *title != '\0') gtk_window_set_title(windows->window_, title);
  if (windows->events_.titleChanged) windows->events_.titleChanged(title);
}

}  // namespace pelmar::ui
