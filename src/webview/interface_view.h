#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "platform/ui_host.h"
#include "webview/bridge.h"

namespace pelmar::webview {

// The web view that runs the interface: its pages come from the interface's folder through the
// host's scheme (or from the development server), and only they get the bridge. Owns its web
// context and view; the link outlives it. Main thread only.
class InterfaceView {
 public:
  InterfaceView(const platform::MainWindowOptions& options, platform::InterfaceLink& link);
  ~InterfaceView();
  InterfaceView(const InterfaceView&) = delete;
  InterfaceView& operator=(const InterfaceView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }

  // Queues a host call for the page; calls queued before the main loop comes round again go
  // in one script.
  void send(HostCall call);

 private:
  static void serveAsset(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                  gpointer self);

  bool showsInterface() const;
  void flush();

  platform::InterfaceLink& link_;
  std::string folder_;  // the interface's folder; empty with a development server
  std::string origin_;  // the one origin whose pages get the bridge
  std::string startUrl_;
  std::string token_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<HostCall> outgoing_;
  unsigned flushSource_ = 0;
  int reloads_ = 0;
};

}  // namespace pelmar::webview
