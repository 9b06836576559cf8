#include "app/application_main.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/app_delegate.h"
#include "app/host_options.h"
#include "app/main_flutter_window.h"
#include "app/status_bar_channel.h"
#include "pelmar/version.h"
#include "platform/engine_view_controller.h"
#include "platform/in_process_messenger.h"
#include "platform/linux/cairo_graphics.h"
#include "platform/linux/directory_bundle.h"
#include "platform/linux/glib_dispatch.h"
#include "platform/linux/headless_application.h"
#include "platform/linux/in_memory_status_bar.h"
#include "platform/linux/pkexec_script_runner.h"
#include "platform/linux/posix_file_manager.h"
#include "platform/linux/posix_process.h"
#include "platform/linux/socket_client.h"
#include "platform/linux/socket_path.h"
#include "platform/linux/socket_server.h"
#include "platform/linux/system.h"

namespace pelmar::app {

namespace {

// The host's own channel: what a second start of the host asks of the running one.
constexpr const char* kApplicationChannel = "pelmar/application";

constexpr unsigned kDefaultStyleMask = 0b1111;  // titled, closable, miniaturizable, resizable
constexpr platform::Rect kDefaultFrame{0, 0, 1100, 760};

// The bundle holding this executable (<bundle>/Contents/MacOS/pelmar), else the folder the
// executable is in.
std::string defaultBundlePath() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec).string();
  const std::filesystem::path folder = executable.parent_path();
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    return folder.parent_path().parent_path().string();
  }
  return folder.string();
}

// What the main interface file says about the window: its frame and its title.
platform::Rect windowFrame(const platform::Value& info) {
  const platform::Value* window = info.find("window");
  const platform::Value* frame = window ? window->find("frame") : nullptr;
  const platform::ValueList* numbers = frame ? frame->asList() : nullptr;
  if (numbers == nullptr || numbers->size() != 4) return kDefaultFrame;
  double values[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const platform::Value& number = (*numbers)[i];
    if (auto integer = number.asInt()) {
      values[i] = static_cast<double>(*integer);
    } else if (auto real = number.asFloat()) {
      values[i] = *real;
    } else {
      return kDefaultFrame;
    }
  }
  if (values[2] <= 0 || values[3] <= 0) return kDefaultFrame;
  return {values[0], values[1], values[2], values[3]};
}

std::string windowTitle(const platform::Value& info) {
  const platform::Value* window = info.find("window");
  const std::string* title = window ? window->stringAt("title") : nullptr;
  if (title != nullptr) return *title;
  const std::string* name = info.stringAt("name");
  return name ? *name : "Pelmar";
}

// Another host serves the socket: ask it to bring its window back.
int reopenRunningHost(const std::string& socketPath) {
  auto client = platform::os::SocketClient::connect(socketPath);
  if (!client) {
    std::fprintf(stderr, "pelmar: another host holds %s but does not answer: %s\n",
                 socketPath.c_str(), client.error().message.c_str());
    return 1;
  }
  if (!client->send({{"id", 1}, {"channel", kApplicationChannel}, {"method", "reopen"}})) return 1;
  auto reply = client->nextFrame(std::chrono::seconds(10));
  if (!reply || !*reply) {
    std::fprintf(stderr, "pelmar: the running host did not answer\n");
    return 1;
  }
  return 0;
}

}  // namespace

int applicationMain(int argc, char** argv) {
  const ParsedOptions parsed = parseHostOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "pelmar: %s\n%s", parsed.error.c_str(), hostUsage().c_str());
    return 2;
  }
  const HostOptions& options = parsed.options;
  if (options.help) {
    std::fputs(hostUsage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("pelmar %s\n", kVersion);
    return 0;
  }

  // Termination may be asked for at any moment from here on; it waits for the loop, which
  // then runs the will-terminate path (and its sweep) before anything else.
  platform::os::HeadlessApplication application;
  application.watchTerminationSignals();
  platform::os::DirectoryBundle bundle =
      platform::os::DirectoryBundle::load(options.bundlePath.value_or(defaultBundlePath()));
  if (options.identifier) bundle.setBundleIdentifier(options.identifier);
  if (auto problem = identifierProblem(options, bundle.infoDictionary())) {
    std::fprintf(stderr, "pelmar: %s\n", problem->c_str());
    return 2;
  }

  platform::os::ignoreBrokenPipes();

  // One host per socket: a live one is asked to reopen, a crashed one's socket is replaced.
  const std::string socketPath = options.socketPath.value_or(platform::os::defaultSocketPath());
  const std::filesystem::path socketParent = std::filesystem::path(socketPath).parent_path();
  const std::filesystem::path socketDirectory = socketParent.empty() ? "." : socketParent;
  // The default folder is the host's own: made private and kept so. A folder named on the
  // command line is used as it stands (never re-moded: it may be /tmp), unless it is missing;
  // the socket itself is private either way, and every peer is checked.
  std::error_code ec;
  const bool ownFolder = !options.socketPath || !std::filesystem::exists(socketDirectory, ec);
  if (auto prepared = ownFolder ? platform::os::preparePrivateDirectory(socketDirectory.string())
                                : platform::ok();
      !prepared) {
    std::fprintf(stderr, "pelmar: cannot use the socket directory: %s\n",
                 prepared.error().message.c_str());
    return 1;
  }
  switch (platform::os::probeSocket(socketPath)) {
    case platform::os::SocketState::Live:
      return reopenRunningHost(socketPath);
    case platform::os::SocketState::Stale:
      (void)platform::os::removeFile(socketPath);
      break;
    case platform::os::SocketState::NotASocket:
      std::fprintf(stderr, "pelmar: %s is in the way and is not a socket\n", socketPath.c_str());
      return 1;
    case platform::os::SocketState::Absent:
      break;
  }

  platform::os::PosixFileManager fileManager;
  platform::os::PosixProcessLauncher processes;
  platform::os::GLibDispatch dispatch;
  platform::os::PkexecScriptRunner scripts(
      {options.elevationProgram.value_or(kDefaultElevationProgram)});
  platform::os::InMemoryStatusBar statusBar;
  platform::os::CairoGraphics graphics;
  platform::os::InMemoryPasteboard pasteboard;
  platform::InProcessMessenger messenger;
  platform::os::SocketServer server(messenger);

  if (auto listening = server.listen(socketPath); !listening) {
    if (platform::os::probeSocket(socketPath) == platform::os::SocketState::Live) {
      return reopenRunningHost(socketPath);  // another host won the race to start
    }
    std::fprintf(stderr, "pelmar: cannot listen: %s\n", listening.error().message.c_str());
    return 1;
  }

  // The core's supervisor lives as long as the host; the window and the delegate reach it.
  auto coreSupervisor = std::make_shared<core::CoreSupervisor>(
      core::CoreServices{fileManager, processes, bundle, dispatch, scripts});

  // What the main interface file does on the desktop: the delegate, then the main window.
  AppDelegate delegate(fileManager, bundle, processes);
  delegate.setOwnCore(coreSupervisor);
  application.setDelegate(&delegate);
  const platform::Value info = bundle.infoDictionary();
  auto window = MainFlutterWindow::initWithContentRect(
      windowFrame(info), kDefaultStyleMask, /*backing=*/2, /*defer=*/false,
      WindowServices{coreSupervisor, application,
                     tray::TrayServices{statusBar, graphics, pasteboard, bundle}, [&] {
                       return std::make_shared<platform::EngineViewController>(
                           messenger, platform::PluginServices{application, bundle, fileManager,
                                                               processes, statusBar, graphics});
                     }});
  window->setTitle(windowTitle(info));
  application.addWindow(window);
  window->awakeFromNib();
  window->makeKeyAndOrderFront();

  installInspectChannel(messenger, statusBar, pasteboard);
  messenger.setMethodCallHandler(
      kApplicationChannel,
      [&application](const platform::ChannelCall& call, platform::ChannelReply reply) {
        if (call.method != "reopen") return reply(platform::ChannelNotImplemented{});
        application.reopen();
        reply(platform::Value(true));
      });

  std::fprintf(stderr, "pelmar: serving on %s\n", socketPath.c_str());
  platform::os::stopForTestWhenAsked(platform::os::kTestStopBeforeMainLoop);
  application.run();
  server.close();
  if (coreSupervisor->hasQueuedOperations()) {
    // The core is stopped and swept already, but an operation still waits on the core queue
    // (an administrator prompt that nobody answered): leave without tearing down what it uses.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace pelmar::app
