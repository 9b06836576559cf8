#include "app/application_main.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "app/core_exit_notice.h"
#include "app/core_traffic_feed.h"
#include "app/desktop_window.h"
#include "app/host_options.h"
#include "app/linux_services.h"
#include "app/main_flutter_window.h"
#include "core/core_channel.h"
#include "desktop/desktop_state_channel.h"
#include "pelmar/version.h"
#include "platform/engine_view_controller.h"
#include "platform/in_process_messenger.h"
#include "platform/notifications.h"
#include "system/log.h"
#include "system/system.h"
#include "wire/single_instance.h"
#include "wire/socket_path.h"
#include "wire/socket_server.h"

namespace pelmar::app {

namespace {

constexpr unsigned kDefaultStyleMask = 0b1111;  // titled, closable, miniaturizable, resizable

}  // namespace

int applicationMain(int argc, char** argv) {
  system::startDiagnostics("pelmar");
  const ParsedOptions parsed = parseHostOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    // Said to whoever typed the command, with the usage after it: plain text, as any command
    // line tool answers, not a diagnostic.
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

  // The desktop's token for this start: for the window this host shows first, or for the running
  // host's. Taken out of the environment before anything else runs, so that the cores and other
  // programs started later never see it.
  const std::string activationToken = wire::takeActivationToken();

  // Termination may be asked for at any moment from here on; it waits for the loop, which
  // then runs the will-terminate path (and its sweep) before anything else.
  const std::unique_ptr<LinuxServices> host = makeHostServices(options);
  if (auto problem = identifierProblem(options, host->bundle.infoDictionary())) {
    PELMAR_LOG(Warning, "pelmar: %s", problem->c_str());
    return 2;
  }
  system::ignoreBrokenPipes();

  const std::string socketPath = options.socketPath.value_or(wire::defaultSocketPath());
  platform::InProcessMessenger messenger;
  wire::SocketServer server(messenger);
  const auto claim =
      wire::claimSocket(server, socketPath, options.socketPath.has_value(), activationToken);
  if (!claim) {
    PELMAR_LOG(Warning, "pelmar: %s", claim.error().message.c_str());
    return 1;
  }
  if (*claim == wire::SocketClaim::Reopened) return 0;
  PELMAR_LOG(Debug, "pelmar: version %s, bundle %s", kVersion, host->bundle.bundlePath().c_str());

  // On a desktop the window program shows the interface; elsewhere the window stays in memory.
  // Without the engine's sandbox the window stays in memory too, and the person hears why.
  OpenedUiHost opened = openUiHost(options, host->session, host->bundle, host->processes);
  const std::unique_ptr<UiProcess> uiHost = std::move(opened.uiHost);
  if (uiHost) host->useUiHost(*uiHost);

  const platform::HostServices services = host->services();
  // The core's supervisor lives as long as the host; the window and the delegate reach it.
  auto coreSupervisor = std::make_shared<core::CoreSupervisor>(services);

  // What the main interface file does on the desktop: the delegate, then the main window.
  AppDelegate delegate(services);
  delegate.setOwnCore(coreSupervisor);
  host->application.setDelegate(&delegate);
  auto window = MainFlutterWindow::initWithContentRect(
      host->bundle.mainWindowFrame(), kDefaultStyleMask, /*backing=*/2, /*defer=*/false,
      WindowServices{coreSupervisor, services, [&] {
                       return std::make_shared<platform::EngineViewController>(messenger, services);
                     }});
  // The tray's speeds when no interface gives them, from the core's controller while it runs.
  std::optional<CoreTrafficFeed> trafficFeed;
  trafficFeed.emplace(coreSupervisor, window->trayManager, services.fileManager, services.dispatch);
  window->setTitle(host->bundle.mainWindowTitle());
  std::optional<DesktopWindow> desktopWindow;
  if (uiHost) desktopWindow.emplace(*uiHost, window, messenger, *host, options);
  std::optional<WindowUnavailableNotice> windowUnavailable;
  if (opened.sandboxUnavailable) windowUnavailable.emplace(*host, delegate, messenger);
  host->application.addWindow(window);
  window->awakeFromNib();
  if (options.background && uiHost) {
    // In the tray alone until the window is asked for; the tray shows itself until an
    // interface takes it over.
    window->trayManager->showProvisionalTray();
  } else {
    window->makeKeyAndOrderFront(activationToken);
  }

  desktop::installDesktopStateChannel(messenger, services.statusBar, services.pasteboard,
                                      host->appearance);
  wire::installApplicationChannel(messenger, host->application);
  core::installCoreInfoChannel(messenger, coreSupervisor, services.fileManager, services.dispatch);
  // The core's life reaches every interface, the tray and, when it dies, the person.
  core::forwardCoreEvents(messenger, *coreSupervisor, services.fileManager, services.dispatch);
  coreSupervisor->addCoreObserver(
      {[tray = window->trayManager](int, const std::string&) { tray->setCoreRunning(true); },
       [tray = window->trayManager](const core::CoreExitInfo&) { tray->setCoreRunning(false); }});
  const int feedObserver = coreSupervisor->addCoreObserver(
      {[&trafficFeed](int, const std::string&) { trafficFeed->coreStarted(); },
       [&trafficFeed](const core::CoreExitInfo&) { trafficFeed->coreStopped(); }});
  CoreExitNotice coreExitNotice(*coreSupervisor, services.notifications);

  if (windowUnavailable) windowUnavailable->tell();
  PELMAR_LOG(Message, "pelmar: serving on %s", socketPath.c_str());
  system::stopForTestWhenAsked(system::kTestStopBeforeMainLoop);
  host->application.run();
  coreSupervisor->removeCoreObserver(feedObserver);
  trafficFeed.reset();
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
