#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "platform/ui_host.h"
#include "ui/bridge.h"
#include "ui/crash_reloads.h"

namespace pelmar::ui {

// The web view that runs the interface: its pages come from the interface's folder through the
// host's scheme (or from the development server), only they get the bridge, and the main frame
// never leaves their origin. When the web process keeps dying, a message with a reload button
// takes the view's place. Owns its web context and view; the link outlives it. Main thread
// only.
class InterfaceView {
 public:
  InterfaceView(const platform::MainWindowOptions& options, platform::InterfaceLink& link);
  ~InterfaceView();
  InterfaceView(const InterfaceView&) = delete;
  InterfaceView& operator=(const InterfaceView&) = delete;

  GtkWidget* widget() const { return stack_; }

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
  static void onReloadClicked(GtkButton*, gpointer self);

  bool showsInterface() const;
  bool isOwn(const std::string& uri) const;
  void flush();
  void pageGone();
  void reload();

  platform::InterfaceLink& link_;
  std::string folder_;  // the interface's folder; empty with a development server
  std::string origin_;  // the one origin whose pages get the bridge
  std::string startUrl_;
  std::string token_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* stack_ = nullptr;  // the view, or the message after too many crashes
  GtkWidget* reloadButton_ = nullptr;
  std::vector<HostCall> outgoing_;
  unsigned flushSource_ = 0;
  PageHandlers pageHandlers_;
  CrashReloads crashReloads_;
  unsigned reloadSource_ = 0;
};

}  // namespace pelmar::ui
