// pelmar-ui: the host's window program. The host starts it with its end of a socket pair as
// descriptor 3 and speaks its frame protocol on it: the program shows the main window and the
// web-view plugin's pages, passes the page's calls to the host and the host's calls to the page,
// carries out the window's commands and reports what the window does. It ends when the link
// closes, and with the host.

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>

#include <map>
#include <memory>
#include <string>

#include "system/log.h"
#include "ui/gtk_ui_host.h"
#include "ui/gtk_window.h"
#include "wire/call_envelope.h"
#include "wire/frame_decoder.h"
#include "wire/frame_stream.h"
#include "wire/socket_server.h"
#include "wire/ui_link.h"

namespace pelmar::ui {

namespace {

using platform::Value;
using platform::ValueMap;

class UiProgram final : public platform::InterfaceLink {
 public:
  explicit UiProgram(GMainLoop* loop) : loop_(loop) {}

  bool start() {
    link_ = wire::FrameStream::adopt(
        wire::kUiLinkDescriptor, {std::size_t{64} << 20, std::size_t{64} << 20},
        [this](std::string_view line) { handleLine(line); }, [this] { g_main_loop_quit(loop_); });
    return link_ != nullptr;
  }

  // The page's call: to the host, whose reply comes back on the link.
  void deliver(const std::string& channel, const platform::ChannelCall& call,
               platform::ChannelReply reply) override {
    const std::int64_t id = ++lastCall_;
    const nlohmann::json frameId = id;
    std::string text = wire::encodeCallLine(channel, call.method, call.arguments, &frameId);
    if (text.size() > wire::SocketServer::kMaxFrameBytes) {
      return reply(platform::ChannelError{
          "FRAME_TOO_LARGE", "the call is larger than the host takes (1 MiB)", std::nullopt});
    }
    pending_.emplace(id, std::move(reply));
    link_->send(text);
  }

  void openExternally(const std::string& url) override {
    event("openExternally", ValueMap{{"url", url}});
  }

  void pageHandlerChanged(const std::string& channel, bool set) override {
    event("pageHandler", ValueMap{{"channel", channel}, {"set", set}});
  }

  void close() {
    window_.reset();
    host_.reset();
    if (link_) link_->close();
  }

 private:
  void event(const std::string& method, const Value& arguments = ValueMap{}) {
    if (link_) {
      link_->send(wire::encodeCallLine(wire::kUiLinkChannel, method, arguments));
    }
  }

  // The host's frames: replies to the page's calls, and calls (the window's commands and the
  // host's calls to the page). Parsed once; the host writes no frame nested deeper than it reads.
  void handleLine(std::string_view line) {
    auto read = wire::readEnvelope(line, wire::IntegerRange::kInt64);
    auto* envelope = std::get_if<wire::Envelope>(&read);
    if (envelope == nullptr) return;
    if (auto reply = wire::replyOf(*envelope)) {
      if (!envelope->id.is_number_integer()) return;
      const auto id = envelope->id.get<std::int64_t>();
      auto pending = pending_.find(id);
      if (pending == pending_.end()) return;
      platform::ChannelReply answer = std::move(pending->second);
      pending_.erase(pending);
      return answer(std::move(*reply));
    }
    auto decoded = wire::callOf(std::move(*envelope));
    auto* call = std::get_if<wire::DecodedCall>(&decoded);
    if (call == nullptr) return;
    if (call->channel == wire::kUiLinkChannel) return command(call->method, call->arguments);
    if (host_) host_->sendToInterface(call->channel, call->method, call->arguments);
  }

  void command(const std::string& method, const Value& arguments) {
    if (const Value* seq = arguments.find("seq"); seq && seq->asInt()) applied_ = *seq->asInt();
    if (method == "open") {
      open(arguments);
    } else if (window_ == nullptr || host_ == nullptr) {
      return;
    } else if (method == "show") {
      window_->show();
    } else if (method == "present") {
      const std::string* token = arguments.stringAt("activationToken");
      window_->present(token != nullptr && platform::isUsableActivationToken(*token) ? *token : "");
    } else if (method == "hide") {
      window_->hide();
    } else if (method == "focus") {
      window_->focus();
    } else if (method == "setBounds") {
      if (auto bounds = wire::boundsFrom(arguments.find("bounds"))) window_->setBounds(*bounds);
    } else if (method == "center") {
      window_->center();
    } else if (method == "setMinimumSize") {
      window_->setMinimumSize(integer(arguments, "width"), integer(arguments, "height"));
    } else if (method == "minimize") {
      window_->minimize();
    } else if (method == "restore") {
      window_->restore();
    } else if (method == "maximize") {
      window_->maximize();
    } else if (method == "unmaximize") {
      window_->unmaximize();
    } else if (method == "setTitle") {
      if (const std::string* title = arguments.stringAt("title")) window_->setTitle(*title);
    } else if (method == "setAlwaysOnTop") {
      window_->setAlwaysOnTop(flag(arguments, "above"));
    } else if (method == "setSkipTaskbar") {
      window_->setSkipTaskbar(flag(arguments, "skip"));
    } else if (method == "setHiddenFromTaskbar") {
      host_->setHiddenFromTaskbar(flag(arguments, "hidden"));
    } else if (method == "webViewOpen") {
      openWebView(arguments);
    } else if (method == "webViewClose") {
      host_->webViews().close();
    }
    reportState();
  }

  void open(const Value& arguments) {
    if (window_) return;
    auto options =
        wire::windowOptionsFrom(arguments.find("options") ? *arguments.find("options") : Value());
    if (!options) {
      PELMAR_LOG(Warning, "pelmar-ui: the host sent no usable window options");
      return g_main_loop_quit(loop_);
    }
    std::string error;
    host_ = openGtkUiHost(error);
    if (!host_) {
      PELMAR_LOG(Warning, "pelmar-ui: %s", error.c_str());
      return g_main_loop_quit(loop_);
    }
    host_->setHiddenFromTaskbar(flag(arguments, "hiddenFromTaskbar"));
    // A place remembered on a screen that is gone, or larger than the screens now, is brought
    // back within them.
    options->bounds = wire::fitToScreens(options->bounds, host_->screens().screens());
    window_ = host_->openMainWindow(*options, *this);
    window_->setTitle(options->title);
    window_->setCloseRequestHandler([this] { event("closeRequested"); });
    if (auto* gtk = dynamic_cast<GtkNativeWindow*>(window_.get())) {
      watch(gtk->gtkWindow());
      gtk->setBoundsObserver([this] { reportSoon(); });
    }
    reportScreens();
    if (GdkDisplay* display = gdk_display_get_default()) {
      auto screensChanged = +[](GdkDisplay*, GdkMonitor*, gpointer self) {
        static_cast<UiProgram*>(self)->reportScreens();
      };
      g_signal_connect(display, "monitor-added", G_CALLBACK(screensChanged), this);
      g_signal_connect(display, "monitor-removed", G_CALLBACK(screensChanged), this);
    }
  }

  void openWebView(const Value& arguments) {
    const std::string* url = arguments.stringAt("url");
    if (url == nullptr) return;
    const std::string* title = arguments.stringAt("title");
    platform::WebViewEvents events;
    events.pageFinished = [this](const std::string& page) {
      event("webViewFinished", ValueMap{{"url", page}});
    };
    events.titleChanged = [this](const std::string& text) {
      event("webViewTitle", ValueMap{{"title", text}});
    };
    events.closed = [this] { event("webViewClosed"); };
    (void)host_->webViews().open(*url, title ? std::optional<std::string>(*title) : std::nullopt,
                                 std::move(events));
  }

  // What the window does reaches the host, in one report per turn of the loop.
  void watch(GtkWindow* window) {
    auto changed = +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
      static_cast<UiProgram*>(self)->reportSoon();
      return FALSE;
    };
    auto shown = +[](GtkWidget*, gpointer self) { static_cast<UiProgram*>(self)->reportSoon(); };
    g_signal_connect(window, "configure-event", G_CALLBACK(changed), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(changed), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(changed), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(changed), this);
    g_signal_connect(window, "map", G_CALLBACK(shown), this);
    g_signal_connect(window, "unmap", G_CALLBACK(shown), this);
  }

  void reportSoon() {
    if (reportSource_ != 0) return;
    reportSource_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* program = static_cast<UiProgram*>(self);
          program->reportSource_ = 0;
          program->reportState();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void reportState() {
    if (!window_) return;
    wire::UiWindowState state{window_->isVisible(),   window_->isFocused(), window_->isMinimized(),
                              window_->isMaximized(), window_->bounds(),    applied_};
    event("state", wire::windowStateValue(state));
  }

  void reportScreens() {
    if (host_) event("screens", wire::screensValue(host_->screens().screens()));
  }

  static bool flag(const Value& arguments, const char* key) {
    const Value* entry = arguments.find(key);
    return entry != nullptr && entry->asBool().value_or(false);
  }
  static int integer(const Value& arguments, const char* key) {
    const Value* entry = arguments.find(key);
    return entry != nullptr ? static_cast<int>(entry->asInt().value_or(0)) : 0;
  }

  GMainLoop* loop_;
  std::shared_ptr<wire::FrameStream> link_;
  std::unique_ptr<platform::UiHost> host_;
  std::shared_ptr<platform::NativeWindow> window_;
  std::map<std::int64_t, platform::ChannelReply> pending_;
  std::int64_t lastCall_ = 0;
  std::int64_t applied_ = 0;
  unsigned reportSource_ = 0;
};

}  // namespace

}  // namespace pelmar::ui

int main() {
  pelmar::system::startDiagnostics();
  // Never outlive the host: its end of the link closing ends the program too, but a host that
  // is killed may leave the link to a child of its own.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  signal(SIGPIPE, SIG_IGN);
  // GTK starts with the window, once the host has said what to show; the link needs only the
  // main context until then.
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  pelmar::ui::UiProgram program(loop);
  if (!program.start()) {
    PELMAR_LOG(Warning, "pelmar-ui: no link to the host on descriptor 3: run by pelmar only");
    return 2;
  }
  g_main_loop_run(loop);
  program.close();
  return 0;
}
