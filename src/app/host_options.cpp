#include "app/host_options.h"

#include "platform/data_directory.h"

namespace pelmar::app {

ParsedOptions parseHostOptions(const std::vector<std::string>& arguments) {
  ParsedOptions parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
        parsed.error = argument + " needs a value";
        return;
      }
      slot = arguments[++i];
    };
    if (argument == "--help" || argument == "-h") {
      parsed.options.help = true;
    } else if (argument == "--version") {
      parsed.options.version = true;
    } else if (argument == "--socket") {
      value(parsed.options.socketPath);
    } else if (argument == "--bundle") {
      value(parsed.options.bundlePath);
    } else if (argument == "--identifier") {
      value(parsed.options.identifier);
    } else if (argument == "--elevation") {
      value(parsed.options.elevationProgram);
    } else if (argument == "--headless") {
      parsed.options.headless = true;
    } else if (argument == "--tray-image") {
      std::optional<std::string> image;
      value(image);
      if (image == "speeds") {
        parsed.options.trayImage = TrayImage::Speeds;
      } else if (image == "icon") {
        parsed.options.trayImage = TrayImage::Icon;
      } else if (image) {
        parsed.error = "--tray-image is \"icon\" or \"speeds\", not \"" + *image + "\"";
      }
    } else {
      parsed.error = "unknown argument: " + argument;
    }
    if (!parsed.error.empty()) return parsed;
  }
  return parsed;
}

std::string hostUsage() {
  return "usage: pelmar [--socket PATH] [--bundle DIR] [--identifier ID] [--elevation PROGRAM]\n"
         "              [--headless] [--tray-image icon|speeds]\n"
         "       pelmar --help | --version\n"
         "\n"
         "Runs the Pelmar host: the proxy core's supervisor and the status-bar tray, served to\n"
         "the interface over a Unix socket.\n"
         "\n"
         "  --socket PATH        listen here (default $XDG_RUNTIME_DIR/pelmar/ui.sock)\n"
         "  --bundle DIR         the application bundle (default: the one holding pelmar)\n"
         "  --identifier ID      the application identifier, instead of the bundle's\n"
         "  --elevation PROGRAM  what asks for administrator rights (default /usr/bin/pkexec)\n"
         "  --headless           keep the tray, clipboard and appearance in memory, even on a\n"
         "                       desktop (as on a machine without one)\n"
         "  --tray-image WHAT    what the tray's icon shows on the desktop: \"icon\" (default),\n"
         "                       the icon alone, with the speeds as its label and tool tip;\n"
         "                       \"speeds\", the icon with the speeds drawn beside it, for trays\n"
         "                       that keep an image's width\n"
         "\n"
         "On a desktop, the tray goes to the session bus (StatusNotifierItem), copied text to\n"
         "the X11 clipboard (or wl-copy on Wayland), and dark mode follows the desktop.\n"
         "\n"
         "A second start while a host runs on the same socket brings the running host's\n"
         "window back and exits.\n";
}

std::optional<std::string> identifierProblem(const HostOptions& options,
                                             const platform::Value& info) {
  const std::string* named =
      options.identifier ? &*options.identifier : info.stringAt("identifier");
  if (named == nullptr || platform::isSingleFolderName(*named)) return std::nullopt;
  std::string shown;
  for (char c : *named) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "the identifier \"" + shown + "\" (" +
         (options.identifier ? "from --identifier" : "from the bundle's Contents/Info.json") +
         ") cannot name the data folder: it must be one folder name, not empty, \".\" or "
         "\"..\", and without \"/\" or NUL";
}

}  // namespace pelmar::app
