#include "app/desktop_window.h"

#include <glib.h>

#include <cstdlib>
#include <system_error>

#include "app/engine_sandbox.h"
#include "pelmar/install_layout.h"
#include "system/log.h"
#include "system/system.h"
#include "tray/native_tray_manager.h"
#include "url_opener/url_opener_plugin.h"

namespace pelmar::app {

namespace {

// The application's icon as a file of the bundle's, which the window shows where the desktop's
// icon theme has none of that name (a build tree, an installation under another prefix).
std::string applicationIconPath(const platform::Bundle& bundle) {
  const std::string identifier =
      bundle.bundleIdentifier().value_or(platform::kFallbackBundleIdentifier);
  const std::string path = bundle.bundlePath() + "/Contents/Resources/" + identifier + ".png";
  auto attributes = system::fileAttributes(path);
  return attributes && attributes->regularFile ? path : std::string();
}

}  // namespace

bool wantsWindow(const HostOptions& options, const desktop::DesktopSession& session) {
  return !options.headless && !options.noWindow && (session.display || session.waylandDisplay);
}

OpenedUiHost openUiHost(const HostOptions& options, const desktop::DesktopSession& session,
                        const platform::Bundle& bundle, platform::ProcessLauncher& processes) {
  OpenedUiHost opened;
  if (!wantsWindow(options, session)) return opened;
  if (engineStartsItsSandbox()) {
    if (auto problem = engineSandboxProblem(processes)) {
      PELMAR_LOG(Warning, "%s", sandboxProblemLine(*problem).c_str());
      opened.sandboxUnavailable = true;
      return opened;
    }
  }
  keepShaderCacheIn(
      webEngineFolders(bundle.bundleIdentifier().value_or(platform::kFallbackBundleIdentifier))
          .cache);
  UiProcessOptions ui;
  ui.programPath = uiProgramPath(hostExecutablePath().value_or("pelmar"));
  if (auto program = system::fileAttributes(ui.programPath);
      !program || !program->regularFile || (program->posixPermissions & 0111) == 0) {
    // A host copied without its window program keeps the window in memory, as before a display.
    PELMAR_LOG(Warning, "pelmar: no window: %s is not there", ui.programPath.c_str());
    return opened;
  }
  ui.unloadHidden = std::chrono::seconds(options.unloadHiddenSeconds);
  opened.uiHost = std::make_unique<UiProcess>(processes, std::move(ui));
  return opened;
}

platform::InterfaceSource interfaceSource(const HostOptions& options,
                                          const platform::Bundle& bundle) {
  platform::InterfaceSource source;
  if (options.interfaceUrl) {
    source.developmentUrl = options.interfaceUrl;
    return source;
  }
  source.searched = options.interfaceFolder ? std::vector<std::string>{*options.interfaceFolder}
                                            : platform::assetFolderCandidates(bundle);
  for (const std::string& folder : source.searched) {
    auto attributes = system::fileAttributes(folder + "/index.html");
    if (attributes && attributes->regularFile) {
      source.folder = folder;
      break;
    }
  }
  return source;
}

WebEngineFolders webEngineFolders(const std::string& identifier) {
  auto folder = [&identifier](const char* variable, const char* underHome) -> std::string {
    const char* named = std::getenv(variable);
    std::string base;
    if (named != nullptr && named[0] == '/') {
      base = named;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
      base = std::string(home) + underHome;
    } else {
      return "";
    }
    return base + "/" + identifier + "/webkit";
  };
  WebEngineFolders folders{folder("XDG_DATA_HOME", "/.local/share"),
                           folder("XDG_CACHE_HOME", "/.cache")};
  if (folders.data.empty() || folders.cache.empty()) return {};
  return folders;
}

void keepShaderCacheIn(const std::string& cacheFolder) {
  if (cacheFolder.empty() || std::getenv("MESA_SHADER_CACHE_DIR") != nullptr) return;
  // Mesa makes only its own folder (mesa_shader_cache) inside the one it is given, and without
  // that one keeps no cache at all.
  const std::string shaders = cacheFolder + "/mesa";
  std::error_code ec;
  std::filesystem::create_directories(shaders, ec);
  // Set while the host's other threads read no environment: they only wait for work yet.
  setenv("MESA_SHADER_CACHE_DIR", shaders.c_str(), 0);
}

DesktopWindow::DesktopWindow(UiProcess& ui, const std::shared_ptr<MainFlutterWindow>& window,
                             platform::InProcessMessenger& messenger, LinuxServices& host,
                             const HostOptions& options)
    : ui_(ui),
      window_(window),
      messenger_(messenger),
      host_(host),
      link_(messenger, host.processes),
      placement_(host.files,
                 host.bundle.bundleIdentifier().value_or(platform::kFallbackBundleIdentifier)) {
  platform::MainWindowOptions shown;
  shown.applicationId =
      host.bundle.bundleIdentifier().value_or(platform::kFallbackBundleIdentifier);
  shown.title = window->title();
  // Where the person left it last time, else the bundle's frame.
  shown.bounds = placement_.remembered().value_or(window->nativeWindow().bounds());
  shown.source = interfaceSource(options, host.bundle);
  shown.devtools = options.devtools;
  const WebEngineFolders folders = webEngineFolders(shown.applicationId);
  shown.dataFolder = folders.data;
  shown.cacheFolder = folders.cache;
  shown.iconPath = applicationIconPath(host.bundle);
  window->setNativeWindow(ui.openMainWindow(shown, link_));
  // The page hears the host's calls as every socket client does.
  sink_ = messenger.addOutgoingSink(
      [this](const std::string& channel, const std::string& method,
             const platform::Value& arguments) { route(channel, method, arguments); });
  ui.onPageHandlerSet([this](const std::string& channel) { deliverWaiting(channel); });
  ui.onWindowMoved([this](platform::WindowBounds) { rememberPlaceSoon(); });
  // No Dock on Linux: an accessory application keeps its windows off the taskbar and pager.
  host.application.setActivationPolicyObserver([&ui](platform::ActivationPolicy policy) {
    ui.setHiddenFromTaskbar(policy != platform::ActivationPolicy::Regular);
  });
  // A left click on the tray brings the window to the front, as the trays' users expect.
  host.onTrayActivated([weak = window_](const std::string& activationToken) {
    if (auto shownWindow = weak.lock()) shownWindow->makeKeyAndOrderFront(activationToken);
  });
}

DesktopWindow::~DesktopWindow() {
  if (placementSource_ != 0) {
    // A move that has not rested yet is kept all the same.
    g_source_remove(placementSource_);
    if (auto window = window_.lock()) placement_.remember(window->nativeWindow().bounds());
  }
  ui_.onWindowMoved(nullptr);
  ui_.onPageHandlerSet(nullptr);
  host_.onTrayActivated(nullptr);
  host_.application.setActivationPolicyObserver(nullptr);
  messenger_.removeOutgoingSink(sink_);
}

void DesktopWindow::route(const std::string& channel, const std::string& method,
                          const platform::Value& arguments) {
  if (ui_.pageHandles(channel)) return ui_.sendToInterface(channel, method, arguments);
  const std::string* action = arguments.stringAt("action");
  if (channel != tray::kTrayChannelName || method != "trayAction" || action == nullptr) {
    // A page that sets its handler later misses it, as a socket client that connects later does.
    return ui_.sendToInterface(channel, method, arguments);
  }
  if (*action == "showWindow") {
    if (auto window = window_.lock()) window->makeKeyAndOrderFront();
  } else if (*action == "quit") {
    host_.application.terminate();
  } else {
    // The page acts on it once it is there, however long the engine takes to start.
    waiting_.push_back({channel, method, arguments});
    if (!ui_.ensureRunning()) waiting_.clear();
  }
}

// A window being dragged reports every step: the place is kept once it has rested a second.
void DesktopWindow::rememberPlaceSoon() {
  if (placementSource_ != 0) g_source_remove(placementSource_);
  placementSource_ = g_timeout_add_seconds(
      1,
      [](gpointer self) -> gboolean {
        auto* desktop = static_cast<DesktopWindow*>(self);
        desktop->placementSource_ = 0;
        if (auto window = desktop->window_.lock()) {
          desktop->placement_.remember(window->nativeWindow().bounds());
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopWindow::deliverWaiting(const std::string& channel) {
  std::vector<HostCall> calls;
  std::erase_if(waiting_, [&](HostCall& call) {
    if (call.channel != channel) return false;
    calls.push_back(std::move(call));
    return true;
  });
  for (const HostCall& call : calls) ui_.sendToInterface(call.channel, call.method, call.arguments);
}

WindowUnavailableNotice::WindowUnavailableNotice(LinuxServices& host, AppDelegate& delegate,
                                                 platform::InProcessMessenger& messenger)
    : host_(host),
      delegate_(delegate),
      messenger_(messenger),
      notifications_(host.services().notifications) {
  // Every way of asking for the window leads to the application's reopen, which says why not.
  delegate.setWindowUnavailable([this] { tell(); });
  host.onTrayActivated([&application = host.application](const std::string& activationToken) {
    application.reopen(activationToken);
  });
  // The tray's 显示主窗口 goes to the interface as ever; no page shows a window here.
  sink_ = messenger.addOutgoingSink(
      [&application = host.application](const std::string& channel, const std::string& method,
                                        const platform::Value& arguments) {
        const std::string* action = arguments.stringAt("action");
        if (channel == tray::kTrayChannelName && method == "trayAction" && action != nullptr &&
            *action == "showWindow") {
          application.reopen();
        }
      });
}

WindowUnavailableNotice::~WindowUnavailableNotice() {
  messenger_.removeOutgoingSink(sink_);
  host_.onTrayActivated(nullptr);
  delegate_.setWindowUnavailable(nullptr);
}

void WindowUnavailableNotice::tell() {
  notifications_.notify(kNoWindowSummary, kNoWindowBody);
}

void WindowLink::openExternally(const std::string& url) {
  if (auto opened = plugins::openUrl(processes_, plugins::kDefaultUrlOpenerPath, url); !opened) {
    PELMAR_LOG(Warning, "pelmar: the link is not opened: %s", opened.error().c_str());
  }
}

}  // namespace pelmar::app
