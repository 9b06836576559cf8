#include "app/desktop_window.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/engine_sandbox.h"
#include "pelmar/install_layout.h"
#include "system/system.h"
#include "tray/native_tray_manager.h"
#include "url_opener/url_opener_plugin.h"

namespace pelmar::app {

std::string uiHostModulePath(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  std::error_code ec;
  if (std::filesystem::is_regular_file(folder / kUiHostModuleName, ec)) {
    return (folder / kUiHostModuleName).string();
  }
  return (folder / kInstalledModulesFromPrograms / kUiHostModuleName).lexically_normal().string();
}

std::unique_ptr<platform::UiHost> loadUiHost(const std::string& modulePath, std::string& error) {
  void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "cannot load " + modulePath;
    return nullptr;
  }
  auto entry = reinterpret_cast<platform::UiHostEntry>(dlsym(module, platform::kUiHostEntryPoint));
  if (entry == nullptr) {
    error = modulePath + " has no " + platform::kUiHostEntryPoint;
    return nullptr;
  }
  char reason[256] = "";
  std::unique_ptr<platform::UiHost> host(entry(platform::kUiHostAbiVersion, reason, sizeof reason));
  if (!host) error = reason;
  // Never unloaded: GTK and WebKit cannot be, and the objects it made live until the end.
  return host;
}

bool wantsWindow(const HostOptions& options, const desktop::DesktopSession& session) {
  return !options.headless && !options.noWindow && (session.display || session.waylandDisplay);
}

OpenedUiHost openUiHost(const HostOptions& options, const platform::Bundle& bundle,
                        platform::ProcessLauncher& processes) {
  OpenedUiHost opened;
  if (!wantsWindow(options, desktop::DesktopSession::fromEnvironment())) return opened;
  if (engineStartsItsSandbox()) {
    if (auto problem = engineSandboxProblem(processes)) {
      std::fprintf(stderr, "%s\n", sandboxProblemLine(*problem).c_str());
      opened.sandboxUnavailable = true;
      return opened;
    }
  }
  keepShaderCacheIn(
      webEngineFolders(bundle.bundleIdentifier().value_or(platform::kFallbackBundleIdentifier))
          .cache);
  std::string why;
  opened.uiHost = loadUiHost(uiHostModulePath(hostExecutablePath().value_or("pelmar")), why);
  if (!opened.uiHost) std::fprintf(stderr, "pelmar: no window: %s\n", why.c_str());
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

DesktopWindow::DesktopWindow(platform::UiHost& uiHost,
                             const std::shared_ptr<MainFlutterWindow>& window,
                             platform::InProcessMessenger& messenger, LinuxServices& host,
                             const HostOptions& options)
    : messenger_(messenger), host_(host), link_(messenger, host.processes) {
  platform::MainWindowOptions shown;
  shown.applicationId =
      host.bundle.bundleIdentifier().value_or(platform::kFallbackBundleIdentifier);
  shown.title = window->title();
  shown.bounds = window->nativeWindow().bounds();
  shown.source = interfaceSource(options, host.bundle);
  shown.devtools = options.devtools;
  const WebEngineFolders folders = webEngineFolders(shown.applicationId);
  shown.dataFolder = folders.data;
  shown.cacheFolder = folders.cache;
  window->setNativeWindow(uiHost.openMainWindow(shown, link_));
  // The page hears the host's calls as every socket client does.
  sink_ = messenger.addOutgoingSink([&uiHost](const std::string& channel, const std::string& method,
                                              const platform::Value& arguments) {
    uiHost.sendToInterface(channel, method, arguments);
  });
  // No Dock on Linux: an accessory application keeps its windows off the taskbar and pager.
  host.application.setActivationPolicyObserver([&uiHost](platform::ActivationPolicy policy) {
    uiHost.setHiddenFromTaskbar(policy != platform::ActivationPolicy::Regular);
  });
  // A left click on the tray brings the window to the front, as the trays' users expect.
  host.onTrayActivated(
      [weak = std::weak_ptr<MainFlutterWindow>(window)](const std::string& activationToken) {
        if (auto shownWindow = weak.lock()) shownWindow->makeKeyAndOrderFront(activationToken);
      });
}

DesktopWindow::~DesktopWindow() {
  host_.onTrayActivated(nullptr);
  host_.application.setActivationPolicyObserver(nullptr);
  messenger_.removeOutgoingSink(sink_);
}

namespace {

// The application's name as the tray shows it, and as notifications carry it.
std::string applicationName(const platform::Bundle& bundle) {
  const platform::Value info = bundle.infoDictionary();
  const std::string* name = info.stringAt("name");
  return name != nullptr && !name->empty() ? *name : "Pelmar";
}

}  // namespace

WindowUnavailableNotice::WindowUnavailableNotice(LinuxServices& host, AppDelegate& delegate,
                                                 platform::InProcessMessenger& messenger)
    : host_(host),
      delegate_(delegate),
      messenger_(messenger),
      notifier_(host.sessionBusConnection(), applicationName(host.bundle),
                host.bundle.bundleIdentifier().value_or(platform::kFallbackBundleIdentifier)) {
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
  notifier_.notify(kNoWindowSummary, kNoWindowBody);
}

void WindowLink::openExternally(const std::string& url) {
  if (auto opened = plugins::openUrl(processes_, plugins::kDefaultUrlOpenerPath, url); !opened) {
    std::fprintf(stderr, "pelmar: the link is not opened: %s\n", opened.error().c_str());
  }
}

}  // namespace pelmar::app
