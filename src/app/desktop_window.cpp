#include "app/desktop_window.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "os/system.h"
#include "pelmar/install_layout.h"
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

bool wantsWindow(const HostOptions& options, const DesktopSession& session) {
  return !options.headless && !options.noWindow && (session.display || session.waylandDisplay);
}

std::vector<std::string> interfaceFolderCandidates(const platform::Bundle& bundle) {
  const std::string frameworks = bundle.bundlePath() + "/Contents/Frameworks";
  std::vector<std::string> folders = {
      frameworks + "/App.framework/Versions/A/Resources/flutter_assets",
      frameworks + "/App.framework/Resources/flutter_assets",
  };
  if (auto resources = bundle.resourcePath()) folders.push_back(*resources + "/flutter_assets");
  return folders;
}

platform::InterfaceSource interfaceSource(const HostOptions& options,
                                          const platform::Bundle& bundle) {
  platform::InterfaceSource source;
  if (options.interfaceUrl) {
    source.developmentUrl = options.interfaceUrl;
    return source;
  }
  source.searched = options.interfaceFolder ? std::vector<std::string>{*options.interfaceFolder}
                                            : interfaceFolderCandidates(bundle);
  for (const std::string& folder : source.searched) {
    auto attributes = platform::os::fileAttributes(folder + "/index.html");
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
  // Mesa makes the last folder only.
  std::error_code ec;
  std::filesystem::create_directories(cacheFolder, ec);
  // Set while the host's other threads read no environment: they only wait for work yet.
  setenv("MESA_SHADER_CACHE_DIR", (cacheFolder + "/mesa").c_str(), 0);
}

void WindowLink::openExternally(const std::string& url) {
  if (auto opened = plugins::openUrl(processes_, plugins::kDefaultUrlOpenerPath, url); !opened) {
    std::fprintf(stderr, "pelmar: the link is not opened: %s\n", opened.error().c_str());
  }
}

}  // namespace pelmar::app
