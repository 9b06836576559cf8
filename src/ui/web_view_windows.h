#pragma once

#include <webkit2/webkit2.h>

#include "platform/web_view.h"

namespace pelmar::ui {

// The web-view plugin's window: plain pages in a web context of their own (ephemeral, without
// the interface's scheme or bridge). Main thread only.
class WebViewWindows final : public platform::WebViews {
 public:
  explicit WebViewWindows(const bool& hiddenFromTaskbar) : hiddenFromTaskbar_(hiddenFromTaskbar) {}
  ~WebViewWindows() override;

  bool available() const override { return true; }
  platform::Status open(const std::string& url, const std::optional<std::string>& title,
                        platform::WebViewEvents events) override;
  void close() override;

 private:
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void onTitle(WebKitWebView* view, GParamSpec*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);

  const bool& hiddenFromTaskbar_;
  WebKitWebContext* context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool fixedTitle_ = false;
  platform::WebViewEvents events_;
};

}  // namespace pelmar::ui
