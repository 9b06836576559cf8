#include "app/ui_process.h"

#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "pelmar/install_layout.h"
#include "system/log.h"
#include "system/system.h"
#include "wire/frame_decoder.h"
#include "wire/socket_server.h"

namespace pelmar::app {

using platform::Value;
using platform::ValueMap;

std::string uiProgramPath(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  std::error_code ec;
  if (std::filesystem::is_regular_file(folder / kUiProgramName, ec)) {
    return (folder / kUiProgramName).string();
  }
  return (folder / kInstalledHelpersFromPrograms / kUiProgramName).lexically_normal().string();
}

// The main window as the host knows it: what was last asked of it, corrected by what the
// program reports. Requests reach the program when it runs; the first show starts it.
class UiProcess::Window final : public platform::NativeWindow {
 public:
  Window(UiProcess& owner, platform::WindowBounds bounds, std::string title)
      : owner_(owner), title_(std::move(title)) {
    state_.bounds = bounds;
  }

  void show() override { present(""); }
  void present(const std::string& activationToken) override {
    state_.visible = true;
    state_.minimized = false;
    owner_.disarmUnload();
    if (!owner_.ensureRunning()) {
      state_.visible = false;
      return;
    }
    state_.focused = true;
    if (activationToken.empty()) return owner_.command("show");
    owner_.command("present", {{"activationToken", activationToken}});
  }
  void hide() override {
    state_.visible = false;
    state_.focused = false;
    if (owner_.running()) owner_.command("hide");
    owner_.armUnload();
  }
  void focus() override {
    if (state_.visible && owner_.running()) owner_.command("focus");
  }
  bool isVisible() const override { return state_.visible; }
  bool isFocused() const override { return state_.focused; }
  platform::WindowBounds bounds() const override { return state_.bounds; }
  void setBounds(platform::WindowBounds bounds) override {
    state_.bounds = bounds;
    if (owner_.running()) owner_.command("setBounds", {{"bounds", wire::boundsValue(bounds)}});
    // Where the interface puts the window is where it stands now, whether or not the program
    // reports a move for it (it may have reported nothing yet).
    if (owner_.windowMoved_) owner_.windowMoved_(bounds);
  }
  void center() override {
    if (owner_.running()) owner_.command("center");
  }
  void setMinimumSize(int width, int height) override {
    minimumWidth_ = width;
    minimumHeight_ = height;
    if (owner_.running()) owner_.command("setMinimumSize", {{"width", width}, {"height", height}});
  }
  void minimize() override {
    state_.minimized = true;
    state_.focused = false;
    if (owner_.running()) owner_.command("minimize");
  }
  void restore() override {
    state_.minimized = false;
    if (owner_.running()) owner_.command("restore");
  }
  bool isMinimized() const override { return state_.minimized; }
  void maximize() override {
    state_.maximized = true;
    if (owner_.running()) owner_.command("maximize");
  }
  void unmaximize() override {
    state_.maximized = false;
    if (owner_.running()) owner_.command("unmaximize");
  }
  bool isMaximized() const override { return state_.maximized; }
  void setTitle(const std::string& title) override {
    title_ = title;
    if (owner_.running()) owner_.command("setTitle", {{"title", title}});
  }
  void setAlwaysOnTop(bool above) override {
    above_ = above;
    if (owner_.running()) owner_.command("setAlwaysOnTop", {{"above", above}});
  }
  bool isAlwaysOnTop() const override { return above_; }
  void setSkipTaskbar(bool skip) override {
    skipTaskbar_ = skip;
    if (owner_.running()) owner_.command("setSkipTaskbar", {{"skip", skip}});
  }
  bool skipsTaskbar() const override { return skipTaskbar_; }
  void setCloseRequestHandler(std::function<void()> handler) override {
    closeRequest_ = std::move(handler);
  }

  // What a new program is told after it has opened the window, so that it looks as the model
  // says; showing it, when the model says shown, comes last.
  void replay() {
    if (minimumWidth_ > 0 || minimumHeight_ > 0) {
      owner_.command("setMinimumSize", {{"width", minimumWidth_}, {"height", minimumHeight_}});
    }
    if (skipTaskbar_) owner_.command("setSkipTaskbar", {{"skip", true}});
    if (above_) owner_.command("setAlwaysOnTop", {{"above", true}});
    if (state_.maximized) owner_.command("maximize");
    if (state_.visible) owner_.command("show");
  }

  const std::string& title() const { return title_; }

  // The program's report; one that answers an older command than the last is stale. True when
  // the window stands somewhere else than the program last said, be it moved by the person, the
  // window manager or the interface's own setBounds (which the model took on at once).
  bool update(const wire::UiWindowState& state, std::int64_t lastCommand) {
    if (state.applied != lastCommand) return false;
    const bool moved = state.bounds != reportedBounds_.value_or(state_.bounds);
    reportedBounds_ = state.bounds;
    state_ = state;
    return moved;
  }
  void programEnded() {
    state_.visible = false;
    state_.focused = false;
  }
  void requestClose() {
    if (closeRequest_) closeRequest_();
  }

 private:
  UiProcess& owner_;
  wire::UiWindowState state_;
  std::optional<platform::WindowBounds> reportedBounds_;
  std::string title_;
  int minimumWidth_ = 0;
  int minimumHeight_ = 0;
  bool above_ = false;
  bool skipTaskbar_ = false;
  std::function<void()> closeRequest_;
};

// The desktop's monitors as the program last reported them; none before it first ran.
class UiProcess::RemoteScreens final : public platform::Screens {
 public:
  std::vector<platform::Screen> screens() const override { return screens_; }
  std::vector<platform::Screen> screens_;
};

// The web-view plugin's window lives in the program too, and keeps it running while open.
class UiProcess::RemoteWebViews final : public platform::WebViews {
 public:
  explicit RemoteWebViews(UiProcess& owner) : owner_(owner) {}
  bool available() const override { return true; }
  platform::Status open(const std::string& url, const std::optional<std::string>& title,
                        platform::WebViewEvents events) override {
    if (!owner_.ensureRunning()) {
      return std::unexpected(platform::Error{"pelmar", 0, "the window program cannot start", ""});
    }
    events_ = std::move(events);
    isOpen = true;
    ValueMap arguments{{"url", url}};
    if (title) arguments["title"] = *title;
    owner_.command("webViewOpen", std::move(arguments));
    return platform::ok();
  }
  void close() override {
    isOpen = false;
    if (owner_.running()) owner_.command("webViewClose");
    owner_.armUnload();
  }
  void pageFinished(const std::string& url) {
    if (events_.pageFinished) events_.pageFinished(url);
  }
  void titleChanged(const std::string& title) {
    if (events_.titleChanged) events_.titleChanged(title);
  }

  bool isOpen = false;

 private:
  UiProcess& owner_;
  platform::WebViewEvents events_;
};

UiProcess::UiProcess(platform::ProcessLauncher& processes, UiProcessOptions options)
    : processes_(processes),
      options_(std::move(options)),
      screens_(std::make_unique<RemoteScreens>()),
      webViews_(std::make_unique<RemoteWebViews>(*this)) {}

UiProcess::~UiProcess() {
  disarmUnload();
  // The host is ending, and no main loop is left to give the program its grace. One that is
  // still starting would yet open its window from the commands waiting on its link, after the
  // host has gone; it has nothing to lose.
  if (program_ && running() && !programSpoke_) program_->sendSignal(SIGTERM);
  stop();
}

std::shared_ptr<platform::NativeWindow> UiProcess::openMainWindow(
    const platform::MainWindowOptions& options, platform::InterfaceLink& link) {
  windowOptions_ = options;
  interfaceLink_ = &link;
  window_ = std::make_shared<Window>(*this, options.bounds, options.title);
  return window_;
}

void UiProcess::sendToInterface(const std::string& channel, const std::string& method,
                                const Value& arguments) {
  if (link_) link_->send(wire::encodeCallLine(channel, method, arguments));
}

platform::Screens& UiProcess::screens() {
  return *screens_;
}
platform::WebViews& UiProcess::webViews() {
  return *webViews_;
}

void UiProcess::setHiddenFromTaskbar(bool hidden) {
  hiddenFromTaskbar_ = hidden;
  if (running()) command("setHiddenFromTaskbar", {{"hidden", hidden}});
}

bool UiProcess::pageHandles(const std::string& channel) const {
  return running() && std::ranges::find(pageHandlers_, channel) != pageHandlers_.end();
}

int UiProcess::programProcessIdentifier() const {
  return program_ && running() ? program_->processIdentifier() : 0;
}

bool UiProcess::ensureRunning() {
  if (running()) return true;
  if (!window_) return false;
  auto pair = system::makeSocketPair();
  if (!pair) {
    PELMAR_LOG(Warning, "pelmar: no window: %s", pair.error().message.c_str());
    return false;
  }
  platform::LaunchRequest request;
  request.executablePath = options_.programPath;
  request.standardInput = platform::InputMode::Empty;
  request.passedDescriptor = pair->second;
  auto launched = processes_.launch(request);
  system::closeDescriptor(pair->second);
  if (!launched) {
    system::closeDescriptor(pair->first);
    PELMAR_LOG(Warning, "pelmar: no window: %s", launched.error().message.c_str());
    return false;
  }
  program_ = *launched;
  programSpoke_ = false;
  PELMAR_LOG(Debug, "pelmar: the window program %s started as process %d",
             options_.programPath.c_str(), program_->processIdentifier());
  // The program's frames get the socket's bound: a page cannot make the host read more.
  link_ = wire::FrameStream::adopt(
      pair->first, {wire::SocketServer::kMaxFrameBytes, std::size_t{64} << 20},
      [this](std::string_view line) { handleLine(line); }, [this] { linkClosed(); });
  if (!link_) {
    program_->sendSignal(SIGTERM);
    program_.reset();
    PELMAR_LOG(Warning, "pelmar: no window: the link to the window program failed");
    return false;
  }
  platform::MainWindowOptions shown = windowOptions_;
  shown.bounds = window_->bounds();
  shown.title = window_->title();
  command("open", {{"options", wire::windowOptionsValue(shown)},
                   {"hiddenFromTaskbar", hiddenFromTaskbar_}});
  window_->replay();
  if (!window_->isVisible()) armUnload();
  return true;
}

void UiProcess::stop() {
  if (!link_) return;
  auto link = std::move(link_);
  link->close();
  pageHandlers_.clear();
  if (window_) window_->programEnded();
  // The program ends on its own once its link closes; one that has not after two seconds is
  // ended. The host's reaper collects it either way.
  if (program_) {
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 2,
        [](gpointer held) -> gboolean {
          static_cast<std::shared_ptr<platform::Process>*>(held)->get()->sendSignal(SIGTERM);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<platform::Process>(std::move(program_)),
        [](gpointer held) { delete static_cast<std::shared_ptr<platform::Process>*>(held); });
  }
}

void UiProcess::command(const std::string& method, ValueMap arguments) {
  if (!link_) return;
  arguments["seq"] = ++lastCommand_;
  link_->send(wire::encodeCallLine(wire::kUiLinkChannel, method, Value(std::move(arguments))));
}

void UiProcess::handleLine(std::string_view line) {
  programSpoke_ = true;
  wire::DecodedFrame frame = wire::decodeFrame(line);
  auto* call = std::get_if<wire::DecodedCall>(&frame);
  if (call == nullptr) return;  // the program writes no malformed frames; nothing to answer
  if (call->channel == wire::kUiLinkChannel) return handleEvent(call->method, call->arguments);
  if (interfaceLink_ == nullptr) return;
  std::weak_ptr<wire::FrameStream> weak = link_;
  platform::ChannelReply reply([weak, id = std::move(call->id)](platform::ReplyValue value) {
    if (auto link = weak.lock()) {
      link->send(wire::encodeReplyLine(id, value));
    }
  });
  interfaceLink_->deliver(call->channel, {std::move(call->method), std::move(call->arguments)},
                          std::move(reply));
}

void UiProcess::handleEvent(const std::string& method, const Value& arguments) {
  if (method == "state") {
    if (auto state = wire::windowStateFrom(arguments); state && window_) {
      if (window_->update(*state, lastCommand_) && windowMoved_) windowMoved_(window_->bounds());
    }
  } else if (method == "closeRequested") {
    if (window_) window_->requestClose();
  } else if (method == "screens") {
    screens_->screens_ = wire::screensFrom(arguments);
  } else if (method == "openExternally") {
    if (const std::string* url = arguments.stringAt("url"); url && interfaceLink_) {
      interfaceLink_->openExternally(*url);
    }
  } else if (method == "pageHandler") {
    const std::string* channel = arguments.stringAt("channel");
    const Value* set = arguments.find("set");
    if (channel == nullptr || set == nullptr || !set->asBool()) return;
    std::erase(pageHandlers_, *channel);
    if (*set->asBool()) {
      pageHandlers_.push_back(*channel);
      if (interfaceLink_) interfaceLink_->pageHandlerChanged(*channel, true);
      if (pageHandlerSet_) pageHandlerSet_(*channel);
    } else if (interfaceLink_) {
      interfaceLink_->pageHandlerChanged(*channel, false);
    }
  } else if (method == "webViewFinished") {
    if (const std::string* url = arguments.stringAt("url")) webViews_->pageFinished(*url);
  } else if (method == "webViewTitle") {
    if (const std::string* title = arguments.stringAt("title")) webViews_->titleChanged(*title);
  } else if (method == "webViewClosed") {
    webViews_->isOpen = false;
    armUnload();
  }
}

void UiProcess::linkClosed() {
  // The program went without being asked: killed, crashed, or ended by its engine.
  std::string how = "ended";
  if (program_ && program_->waitUntilExit(std::chrono::milliseconds(50))) {
    how = "ended with status " + std::to_string(program_->terminationStatus().value_or(-1));
  } else if (program_) {
    // Still there with its link gone (it stopped reading): it is of no use any more.
    program_->sendSignal(SIGKILL);
  }
  PELMAR_LOG(Warning, "pelmar: the window program %s; the window comes back when asked for",
             how.c_str());
  link_.reset();
  program_.reset();
  pageHandlers_.clear();
  webViews_->isOpen = false;
  if (window_) window_->programEnded();
  disarmUnload();
}

void UiProcess::armUnload() {
  disarmUnload();
  if (options_.unloadHidden.count() <= 0 || !running()) return;
  unloadSource_ = g_timeout_add_seconds(
      static_cast<guint>(options_.unloadHidden.count()),
      [](gpointer self) -> gboolean {
        auto* process = static_cast<UiProcess*>(self);
        process->unloadSource_ = 0;
        const bool looked = process->window_ && process->window_->isVisible();
        if (!looked && !process->webViews_->isOpen) {
          PELMAR_LOG(Debug, "pelmar: the window program ends: the window was hidden for %lld s",
                     static_cast<long long>(process->options_.unloadHidden.count()));
          process->stop();
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void UiProcess::disarmUnload() {
  if (unloadSource_ != 0) g_source_remove(unloadSource_);
  unloadSource_ = 0;
}

}  // namespace pelmar::app
