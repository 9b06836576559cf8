/*
 * Builds the set of host services for Linux and decides, service by service, whether the desktop's
 * version or a fallback is used. makeHostServices finds the executable, its grant helper and its
 * bundle, creates a LinuxServices and, unless headless, calls useDesktop, which fills the desktop
 * pointers as far as the session allows. services() then picks from those pointers, the
 * replacements and the built-in members, so the set-up calls have to come before it. The
 * notifications and the appearance share one session bus connection, which has to outlive both.
 */
#include "app/linux_services.h"

#include "desktop/desktop_notifier.h"
#include "desktop/session_bus_status_bar.h"
#include "desktop/wl_copy_pasteboard.h"
#include "desktop/x11_clipboard.h"
#include "provision/tun_permission.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "pelmar/install_layout.h"
#include "system/log.h"

namespace pelmar::app {

// A missing name and an empty one both give "Pelmar". The dictionary stays in a local while the
// pointer from stringAt is in use.
std::string applicationName(const platform::Bundle& bundle) {
  const platform::Value info = bundle.infoDictionary();
  const std::string* name = info.stringAt("name");
  return name != nullptr && !name->empty() ? *name : "Pelmar";
}

std::optional<std::filesystem::path> hostExecutablePath() {
  std::error_code ec;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return executable;
}

namespace {

// The bundle of this executable (bundlePathFor), else the working folder.
std::string defaultBundlePath(const std::optional<std::filesystem::path>& executable) {
  // With the executable unknown and the working folder unreadable, current_path gives an empty
  // path, and the result is an empty string.
  std::error_code ec;
  if (!executable) return std::filesystem::current_path(ec).string();
  return bundlePathFor(*executable);
}

}  // namespace

// In the build tree, the bundle holding the executable (<bundle>/Contents/MacOS/pelmar);
// installed, the one the installation put beside it (<prefix>/bin/pelmar and
// <prefix>/share/pelmar/Contents/Info.json); else the folder the executable is in.
std::string bundlePathFor(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  // For /b/Contents/MacOS/pelmar the folder is /b/Contents/MacOS, and two parents up is /b.
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    return folder.parent_path().parent_path().string();
  }
  const std::filesystem::path installed =
      (folder / kInstalledBundleFromPrograms).lexically_normal();
  std::error_code ec;
  if (std::filesystem::is_regular_file(installed / "Contents" / "Info.json", ec)) {
    return installed.string();
  }
  return folder.string();
}

// Members are initialised in the order the class declares them, so scripts and dispatch exist
// before the pointers to them are set. Those two pointers start at this object's own members,
// while the status bar's and the UI host's start null.
LinuxServices::LinuxServices(platform::os::DirectoryBundle bundleToUse,
                             std::string elevationProgram, std::optional<std::string> grantHelper)
    : bundle(std::move(bundleToUse)),
      scripts({std::move(elevationProgram)},
              grantHelper ? std::optional<platform::os::GrantHelper>(
                                {std::move(*grantHelper), provision::tunGrantCommandPath})
                          : std::nullopt),
      scriptsInUse_(&scripts),
      dispatchInUse_(&dispatch) {}

// The body runs before any member is destroyed, so appearance and processes, which some of these
// objects were given, are still there.
LinuxServices::~LinuxServices() {
  // The desktop services use the bus: they go first.
  desktopStatusBar_.reset();
  desktopNotifications_.reset();
  desktopPasteboard_.reset();
  portal_.reset();
  sessionBus_.reset();
}

void LinuxServices::useDesktop(const desktop::DesktopSession& found, TrayImage trayImage) {
  std::vector<std::string> inMemory;
  if (found.busAddress) {
    // A failed connection leaves sessionBus_ null, so the host goes on as if the session had named
    // no bus.
    auto bus = desktop::SessionBus::connect(*found.busAddress);
    if (bus) {
      sessionBus_ = std::move(*bus);
    } else {
      PELMAR_LOG(Warning, "pelmar: cannot reach the session bus: %s", bus.error().message.c_str());
    }
  }
  if (sessionBus_) {
    // The session bus ends with the session: the host quits as it would at any other ending,
    // so that the desktop gets back what the host changed.
    sessionBus_->onVanished([this] {
      PELMAR_LOG(Message, "pelmar: the session bus has gone with the session: quitting");
      application.terminate();
    });
    portal_ = std::make_unique<desktop::PortalAppearance>(sessionBus_->connection(), appearance);
    desktop::SessionBusStatusBarOptions tray;
    tray.title = applicationName(bundle);
    if (auto identifier = bundle.bundleIdentifier()) tray.id = *identifier;
    desktopNotifications_ = std::make_unique<desktop::DesktopNotifier>(
        sessionBus_->connection(), tray.title,
        bundle.bundleIdentifier().value_or(platform::kFallbackBundleIdentifier));
    tray.iconStyle = trayImage == TrayImage::Icon ? desktop::TrayIconStyle::IconWithLabel
                                                  : desktop::TrayIconStyle::DrawnImage;
    auto bar = std::make_unique<desktop::SessionBusStatusBar>(*found.busAddress, appearance, tray);
    // Kept as its concrete type before the move, because desktopStatusBar_ holds the base
    // interface and onTrayActivated needs setActivateHandler.
    sessionBusStatusBar_ = bar.get();
    desktopStatusBar_ = std::move(bar);
  } else {
    inMemory.push_back("the tray");
    inMemory.push_back("the appearance");
  }

  // X11 comes first: a session that names both displays uses the X11 clipboard and does not try
  // wl-copy.
  if (found.display) {
    desktopPasteboard_ = desktop::X11Clipboard::open(*found.display);
    if (!desktopPasteboard_) {
      PELMAR_LOG(Warning, "pelmar: cannot open the display %s", found.display->c_str());
    }
  } else if (found.waylandDisplay) {
    std::error_code ec;
    if (std::filesystem::exists(desktop::kWlCopyPath, ec)) {
      desktopPasteboard_ = std::make_unique<desktop::WlCopyPasteboard>(processes);
    } else {
      PELMAR_LOG(Warning, "pelmar: %s is not installed (package wl-clipboard)",
                 desktop::kWlCopyPath);
    }
  }
  if (!desktopPasteboard_) inMemory.push_back("the clipboard");

  if (!inMemory.empty()) {
    std::string list;
    for (std::size_t i = 0; i < inMemory.size(); ++i) {
      // Three entries read "the tray, the appearance and the clipboard"; two read "the tray and
      // the appearance".
      list += (i == 0 ? "" : i + 1 == inMemory.size() ? " and " : ", ") + inMemory[i];
    }
    PELMAR_LOG(Message, "pelmar: no desktop for %s: kept in memory", list.c_str());
  }
}

void LinuxServices::onTrayActivated(
    std::function<void(const std::string& activationToken)> handler) {
  // Without a desktop tray the handler is dropped, not stored, so this has to be called after
  // useDesktop.
  if (sessionBusStatusBar_ != nullptr) sessionBusStatusBar_->setActivateHandler(std::move(handler));
}

// Returning the object lets replacements be chained; a replacement has to outlive the services
// that use it.
LinuxServices& LinuxServices::useScripts(platform::ScriptRunner& replacement) {
  scriptsInUse_ = &replacement;
  return *this;
}

LinuxServices& LinuxServices::useStatusBar(platform::StatusBar& replacement) {
  statusBarInUse_ = &replacement;
  return *this;
}

LinuxServices& LinuxServices::useUiHost(platform::UiHost& uiHost) {
  uiHost_ = &uiHost;
  return *this;
}

LinuxServices& LinuxServices::useDispatch(platform::Dispatch& replacement) {
  dispatchInUse_ = &replacement;
  return *this;
}

platform::HostServices LinuxServices::services() {
  // A replacement set by useStatusBar wins over the desktop's tray, and that over the in-memory
  // one.
  platform::StatusBar& bar = statusBarInUse_     ? *statusBarInUse_
                             : desktopStatusBar_ ? *desktopStatusBar_
                                                 : statusBar;
  platform::Pasteboard& board = desktopPasteboard_ ? *desktopPasteboard_ : pasteboard;
  platform::Notifications& shown = desktopNotifications_
                                       ? *desktopNotifications_
                                       : static_cast<platform::Notifications&>(notifications);
  return {application,
          bundle,
          files,
          processes,
          *dispatchInUse_,
          *scriptsInUse_,
          bar,
          graphics,
          board,
          uiHost_ ? uiHost_->screens() : static_cast<platform::Screens&>(noScreens),
          uiHost_ ? uiHost_->webViews() : static_cast<platform::WebViews&>(noWebViews),
          shown};
}

std::optional<std::string> grantHelperFor(
    const std::string& executable,
    const std::function<bool(const std::string&)>& isExecutableFile) {
  const std::filesystem::path folder = std::filesystem::path(executable).parent_path();
  // A bare "pelmar" or "bin/pelmar" has a relative folder: a helper found from it would depend on
  // the working folder, so none is returned.
  if (!folder.is_absolute()) return std::nullopt;
  // /usr/bin/pelmar leads to /usr/libexec/pelmar/pelmar-tun-grant. If that is not an executable
  // file, the search goes on beside the host, as for any other folder.
  if (folder.filename() == "bin") {
    const std::string installed =
        (folder / kInstalledHelpersFromPrograms / "pelmar-tun-grant").lexically_normal().string();
    if (isExecutableFile(installed)) return installed;
  }
  const std::string beside = (folder / "pelmar-tun-grant").string();
  if (isExecutableFile(beside)) return beside;
  return std::nullopt;
}

std::unique_ptr<LinuxServices> makeHostServices(const HostOptions& options) {
  const std::string elevation = options.elevationProgram.value_or(kDefaultElevationProgram);
  const auto executable = hostExecutablePath();
  std::optional<std::string> grantHelper;
  if (executable) {
    grantHelper = grantHelperFor(executable->string(), [](const std::string& path) {
      namespace fs = std::filesystem;
      std::error_code ec;
      const fs::file_status status = fs::status(path, ec);
      constexpr auto kAnyExec =
          fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      // One execute bit of the three is enough: 0750 counts, 0640 does not. Whether this user may
      // run the file is not asked.
      return !ec && fs::is_regular_file(status) &&
             (status.permissions() & kAnyExec) != fs::perms::none;
    });
  }
  // The bundle starts as an empty one so that application exists, and can watch signals, before
  // the real bundle is read from disk.
  auto services = std::make_unique<LinuxServices>(
      platform::os::DirectoryBundle("", std::nullopt, std::nullopt), elevation, grantHelper);
  services->application.watchTerminationSignals();
  services->bundle = platform::os::DirectoryBundle::load(
      options.bundlePath.value_or(defaultBundlePath(executable)));
  // This has to come before useDesktop, which passes the identifier on to the tray and the
  // notifier.
  if (options.identifier) services->bundle.setBundleIdentifier(options.identifier);
  services->session = desktop::DesktopSession::fromEnvironment();
  if (!options.headless) services->useDesktop(services->session, options.trayImage);
  return services;
}

}  // namespace pelmar::app
