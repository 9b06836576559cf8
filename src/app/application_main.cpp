#include "app/application_main.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "app/desktop_window.h"
#include "app/host_options.h"
#include "app/linux_services.h"
#include "app/main_flutter_window.h"
#include "desktop/desktop_state_channel.h"
#include "os/system.h"
#include "pelmar/version.h"
#include "platform/engine_view_controller.h"
#include "platform/in_process_messenger.h"
#include "wire/socket_client.h"
#include "wire/socket_path.h"
#include "wire/socket_server.h"

namespace pelmar::app {

namespace {

// The host's own channel: what a second start of the host asks of the running one.
constexpr const char* kApplicationChannel = "pelmar/application";

constexpr unsigned kDefaultStyleMask = 0b1111;  // titled, closable, miniaturizable, resizable
constexpr platform::Rect kDefaultFrame{0, 0, 1100, 760};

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
  auto client = wire::SocketClient::connect(socketPath);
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

// One host per socket: a live one is asked to reopen (its answer is the exit status), a crashed
// one's socket is replaced. Nothing when the path is free to listen on. The default folder is
// the host's own: made private and kept so. A folder named on the command line is used as it
// stands (never re-moded: it may be /tmp), unless it is missing; the socket itself is private
// either way, and every peer is checked.
std::optional<int> claimSocket(const std::string& socketPath, bool named) {
  const std::filesystem::path socketParent = std::filesystem::path(socketPath).parent_path();
  const std::filesystem::path socketDirectory = socketParent.empty() ? "." : socketParent;
  std::error_code ec;
  const bool ownFolder = !named || !std::filesystem::exists(socketDirectory, ec);
  if (auto prepared =
          ownFolder ? wire::preparePrivateDirectory(socketDirectory.string()) : platform::ok();
      !prepared) {
    std::fprintf(stderr, "pelmar: cannot use the socket directory: %s\n",
                 prepared.error().message.c_str());
    return 1;
  }
  switch (wire::probeSocket(socketPath)) {
    case wire::SocketState::Live:
      return reopenRunningHost(socketPath);
    case wire::SocketState::Stale:
      (void)platform::os::removeFile(socketPath);
      return std::nullopt;
    case wire::SocketState::NotASocket:
      std::fprintf(stderr, "pelmar: %s is in the way and is not a socket\n", socketPath.c_str());
      return 1;
    case wire::SocketState::Absent:
      return std::nullopt;
  }
  return std::nullopt;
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
  const std::unique_ptr<LinuxServices> host = makeHostServices(options);
  if (auto problem = identifierProblem(options, host->bundle.infoDictionary())) {
    std::fprintf(stderr, "pelmar: %s\n", problem->c_str());
    return 2;
  }
  platform::os::ignoreBrokenPipes();

  const std::string socketPath = options.socketPath.value_or(wire::defaultSocketPath());
  if (auto taken = claimSocket(socketPath, options.socketPath.has_value())) return *taken;
  platform::InProcessMessenger messenger;
  wire::SocketServer server(messenger);
  if (auto listening = server.listen(socketPath); !listening) {
    if (wire::probeSocket(socketPath) == wire::SocketState::Live) {
      return reopenRunningHost(socketPath);  // another host won the race to start
    }
    std::fprintf(stderr, "pelmar: cannot listen: %s\n", listening.error().message.c_str());
    return 1;
  }

  // On a desktop the window module puts the interface on the screen; without one (or when it
  // cannot load) the window stays the in-memory one.
  std::unique_ptr<platform::UiHost> uiHost;
  const DesktopSession session = DesktopSession::fromEnvironment(options.trayImage);
  if (wantsWindow(options, session)) {
    keepShaderCacheIn(webEngineFolders(host->bundle.bundleIdentifier().value_or(
                                           platform::kFallbackBundleIdentifier))
                          .cache);
    std::string why;
    const auto executable = hostExecutablePath();
    uiHost = loadUiHost(uiHostModulePath(executable.value_or("pelmar")), why);
    if (uiHost) {
      host->useUiHost(*uiHost);
    } else {
      std::fprintf(stderr, "pelmar: no window: %s\n", why.c_str());
    }
  }

  const platform::HostServices services = host->services();
  // The core's supervisor lives as long as the host; the window and the delegate reach it.
  auto coreSupervisor = std::make_shared<core::CoreSupervisor>(services);

  // What the main interface file does on the desktop: the delegate, then the main window.
  AppDelegate delegate(services);
  delegate.setOwnCore(coreSupervisor);
  host->application.setDelegate(&delegate);
  const platform::Value info = host->bundle.infoDictionary();
  auto window = MainFlutterWindow::initWithContentRect(
      windowFrame(info), kDefaultStyleMask, /*backing=*/2, /*defer=*/false,
      WindowServices{coreSupervisor, services, [&] {
                       return std::make_shared<platform::EngineViewController>(messenger, services);
                     }});
  window->setTitle(windowTitle(info));
  WindowLink link(messenger, services.processes);
  if (uiHost) {
    platform::MainWindowOptions shown;
    shown.applicationId =
        host->bundle.bundleIdentifier().value_or(platform::kFallbackBundleIdentifier);
    shown.title = window->title();
    shown.bounds = window->nativeWindow().bounds();
    shown.source = interfaceSource(options, host->bundle);
    shown.devtools = options.devtools;
    const WebEngineFolders folders = webEngineFolders(shown.applicationId);
    shown.dataFolder = folders.data;
    shown.cacheFolder = folders.cache;
    window->setNativeWindow(uiHost->openMainWindow(shown, link));
    // The page hears the host's calls as every socket client does.
    messenger.addOutgoingSink([&uiHost](const std::string& channel, const std::string& method,
                                        const platform::Value& arguments) {
      if (uiHost) uiHost->sendToInterface(channel, method, arguments);
    });
    // No Dock on Linux: an accessory application keeps its windows off the taskbar and pager.
    host->application.setActivationPolicyObserver([&uiHost](platform::ActivationPolicy policy) {
      if (uiHost) uiHost->setHiddenFromTaskbar(policy != platform::ActivationPolicy::Regular);
    });
  }
  host->application.addWindow(window);
  window->awakeFromNib();
  window->makeKeyAndOrderFront();

  desktop::installDesktopStateChannel(messenger, services.statusBar, services.pasteboard,
                                      host->appearance);
  messenger.setMethodCallHandler(
      kApplicationChannel, [&application = host->application](const platform::ChannelCall& call,
                                                              platform::ChannelReply reply) {
        if (call.method != "reopen") return reply(platform::ChannelNotImplemented{});
        application.reopen();
        reply(platform::Value(true));
      });

  std::fprintf(stderr, "pelmar: serving on %s\n", socketPath.c_str());
  platform::os::stopForTestWhenAsked(platform::os::kTestStopBeforeMainLoop);
  host->application.run();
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
