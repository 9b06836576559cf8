#include "app/linux_services.h"

#include <filesystem>
#include <system_error>

namespace pelmar::app {

namespace {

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

}  // namespace

LinuxServices::LinuxServices(platform::os::DirectoryBundle bundleToUse,
                             std::string elevationProgram)
    : bundle(std::move(bundleToUse)),
      scripts({std::move(elevationProgram)}),
      scriptsInUse_(&scripts),
      dispatchInUse_(&dispatch) {}

LinuxServices& LinuxServices::useScripts(platform::ScriptRunner& replacement) {
  scriptsInUse_ = &replacement;
  return *this;
}

LinuxServices& LinuxServices::useDispatch(platform::Dispatch& replacement) {
  dispatchInUse_ = &replacement;
  return *this;
}

platform::HostServices LinuxServices::services() {
  return {application,    bundle,    files,    processes, *dispatchInUse_,
          *scriptsInUse_, statusBar, graphics, pasteboard};
}

std::unique_ptr<LinuxServices> makeHostServices(const HostOptions& options) {
  auto services =
      std::make_unique<LinuxServices>(platform::os::DirectoryBundle("", std::nullopt, std::nullopt),
                                      options.elevationProgram.value_or(kDefaultElevationProgram));
  services->application.watchTerminationSignals();
  services->bundle =
      platform::os::DirectoryBundle::load(options.bundlePath.value_or(defaultBundlePath()));
  if (options.identifier) services->bundle.setBundleIdentifier(options.identifier);
  return services;
}

}  // namespace pelmar::app
