#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/ui_host.h"
#include "platform/value.h"
#include "wire/frame_stream.h"
#include "wire/ui_link.h"

namespace pelmar::app {

// The window program's file name, and where a host at `executable` finds it: beside the host in
// the build tree (<bundle>/Contents/MacOS), else where the installation put the host's helper
// programs (<prefix>/libexec/pelmar).
inline constexpr const char* kUiProgramName = "pelmar-ui";
std::string uiProgramPath(const std::filesystem::path& executable);

struct UiProcessOptions {
  std::string programPath;
  // Once the window has been hidden this long, the program ends and gives its memory back;
  // zero keeps it.
  std::chrono::seconds unloadHidden{600};
};

// The window, its web engine and the web-view plugin's pages in a program of their own
// (pelmar-ui), which the host starts when a window is wanted and ends when it has been hidden
// for a while. The host keeps the window's model here, so that it answers at once and outlives
// the program: a program that dies (killed, crashed, aborted by the engine) costs the window
// only, and the next show starts a new one. GTK and WebKit never enter the host. Main thread.
class UiProcess final : public platform::UiHost {
 public:
  UiProcess(platform::ProcessLauncher& processes, UiProcessOptions options);
  ~UiProcess() override;
  UiProcess(const UiProcess&) = delete;
  UiProcess& operator=(const UiProcess&) = delete;

  // The main window's model; the program starts with its first show (or ensureRunning).
  std::shared_ptr<platform::NativeWindow> openMainWindow(const platform::MainWindowOptions& options,
                                                         platform::InterfaceLink& link) override;
  // Reaches the page only while the program runs.
  void sendToInterface(const std::string& channel, const std::string& method,
                       const platform::Value& arguments) override;
  platform::Screens& screens() override;
  platform::WebViews& webViews() override;
  void setHiddenFromTaskbar(bool hidden) override;

  // Starts the program, its window as the model says (hidden unless shown), unless it runs.
  // False when it cannot be started (said on standard error).
  bool ensureRunning();
  bool running() const { return link_ != nullptr; }
  // Whether the page has a handler of the host's calls on `channel` now.
  bool pageHandles(const std::string& channel) const;
  // Runs when the page sets a handler on a channel.
  void onPageHandlerSet(std::function<void(const std::string& channel)> observer) {
    pageHandlerSet_ = std::move(observer);
  }
  // Runs when the window program reports the window in a new place or size, and when the
  // interface sets them.
  void onWindowMoved(std::function<void(platform::WindowBounds)> observer) {
    windowMoved_ = std::move(observer);
  }
  // Ends the program (the window stays hidden in the model); nothing when none runs.
  void stop();

  // The program's process, while it runs; for tests and diagnostics.
  int programProcessIdentifier() const;

 private:
  class Window;
  class RemoteScreens;
  class RemoteWebViews;

  void command(const std::string& method, platform::ValueMap arguments = {});
  void handleLine(std::string_view line);
  void handleEvent(const std::string& method, const platform::Value& arguments);
  void linkClosed();
  void armUnload();
  void disarmUnload();

  platform::ProcessLauncher& processes_;
  UiProcessOptions options_;
  platform::MainWindowOptions windowOptions_;
  platform::InterfaceLink* interfaceLink_ = nullptr;
  std::shared_ptr<Window> window_;
  std::unique_ptr<RemoteScreens> screens_;
  std::unique_ptr<RemoteWebViews> webViews_;
  bool hiddenFromTaskbar_ = false;
  std::shared_ptr<wire::FrameStream> link_;
  std::shared_ptr<platform::Process> program_;
  // Whether the program has said anything yet: until then it has no window and no page.
  bool programSpoke_ = false;
  std::int64_t lastCommand_ = 0;
  std::vector<std::string> pageHandlers_;
  std::function<void(const std::string&)> pageHandlerSet_;
  std::function<void(platform::WindowBounds)> windowMoved_;
  unsigned unloadSource_ = 0;
};

}  // namespace pelmar::app
