/*
 * Turns the host's arguments into a HostOptions value in one pass from left to right, and words
 * what is wrong with them. parseHostOptions stops at the first problem and reports it in
 * ParsedOptions::error; an empty error means that the options can be used, so a caller has to
 * check it first. identifierProblem works on the parsed options together with the bundle's
 * metadata, so it needs the bundle to be read already. Problems are returned as text, not printed.
 */
#include "app/host_options.h"

#include <charconv>

#include "platform/data_directory.h"
#include "ui/interface_origin.h"

namespace pelmar::app {

// The arguments are those after the program name, as the first one is already read as an option. A
// repeated option overwrites the earlier value: `--socket /a --socket /b` leaves /b. --help and
// --version only set a flag, and the rest of the line is still checked, so `--help --bogus` ends
// in an error.
ParsedOptions parseHostOptions(const std::vector<std::string>& arguments) {
  ParsedOptions parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Takes the next argument as the current option's value. It captures i by reference and moves
    // it on, so that the loop does not read the value as an option of its own. When the value is
    // missing or empty, the slot keeps what it held and only the error is set.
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
    } else if (argument == "--no-window") {
      parsed.options.noWindow = true;
    } else if (argument == "--background") {
      parsed.options.background = true;
    } else if (argument == "--unload-hidden-interface") {
      std::optional<std::string> seconds;
      value(seconds);
      if (seconds) {
        int parsedSeconds = -1;
        const char* end = seconds->data() + seconds->size();
        auto [at, ec] = std::from_chars(seconds->data(), end, parsedSeconds);
        // The whole text must be the number: "10s" stops at the s, so at is not end; "-5" parses
        // but is below 0; digits too large for an int set ec. The upper bound is 365 days,
        // 31536000 seconds, which fits a 32-bit int.
        if (ec != std::errc() || at != end || parsedSeconds < 0 || parsedSeconds > 86400 * 365) {
          parsed.error =
              "--unload-hidden-interface takes whole seconds (0 never), not \"" + *seconds + "\"";
        } else {
          parsed.options.unloadHiddenSeconds = parsedSeconds;
        }
      }
    } else if (argument == "--devtools") {
      parsed.options.devtools = true;
    } else if (argument == "--interface") {
      value(parsed.options.interfaceFolder);
    } else if (argument == "--interface-url") {
      value(parsed.options.interfaceUrl);
      if (parsed.options.interfaceUrl) {
        if (auto refusal = ui::developmentUrlRefusal(*parsed.options.interfaceUrl)) {
          parsed.error = "--interface-url " + *parsed.options.interfaceUrl + ": " + *refusal;
        }
      }
    } else if (argument == "--tray-image") {
      std::optional<std::string> image;
      value(image);
      // An empty optional equals neither word, so a missing value falls past all three branches
      // and keeps the message that value has set.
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
    // Checked after each argument, so that a later one cannot replace the first message.
    if (!parsed.error.empty()) return parsed;
  }
  // This waits for the end of the loop because the two options may come in either order.
  if (parsed.options.interfaceFolder && parsed.options.interfaceUrl) {
    parsed.error = "--interface and --interface-url exclude each other";
  }
  return parsed;
}

// The defaults in this text are written out by hand: 600 and /usr/bin/pkexec repeat
// unloadHiddenSeconds and kDefaultElevationProgram, and have to change with them.
std::string hostUsage() {
  return "usage: pelmar [--socket PATH] [--bundle DIR] [--identifier ID] [--elevation PROGRAM]\n"
         "              [--headless] [--no-window] [--background]\n"
         "              [--unload-hidden-interface SECONDS] [--tray-image icon|speeds]\n"
         "              [--interface DIR | --interface-url URL] [--devtools]\n"
         "       pelmar --help | --version\n"
         "\n"
         "Runs the Pelmar host: the proxy core's supervisor and the status-bar tray, the\n"
         "interface in its window on a desktop, and the interface's channels over a Unix socket.\n"
         "\n"
         "  --socket PATH        listen here (default $XDG_RUNTIME_DIR/pelmar/ui.sock)\n"
         "  --bundle DIR         the application bundle (default: the one holding pelmar)\n"
         "  --identifier ID      the application identifier, instead of the bundle's\n"
         "  --elevation PROGRAM  what asks for administrator rights (default /usr/bin/pkexec)\n"
         "  --headless           keep the window, tray, clipboard and appearance in memory,\n"
         "                       even on a desktop (as on a machine without one)\n"
         "  --no-window          on a desktop, keep only the window in memory (the interface\n"
         "                       then comes over the socket)\n"
         "  --interface DIR      the interface's folder (holding index.html), instead of the\n"
         "                       bundle's\n"
         "  --interface-url URL  load the interface from a development server on this machine\n"
         "                       (http://127.0.0.1:PORT/ or http://localhost:PORT/)\n"
         "  --background         start in the tray, without the window until it is asked for\n"
         "                       (a second start, the tray's left click or 显示主窗口)\n"
         "  --unload-hidden-interface SECONDS\n"
         "                       end the window's process (and its web engine) once the\n"
         "                       window has been hidden this long (default 600; 0 never)\n"
         "  --devtools           allow the web inspector in the window\n"
         "  --tray-image WHAT    what the tray's icon shows on the desktop: \"icon\" (default),\n"
         "                       the icon alone, with the speeds as its label and tool tip;\n"
         "                       \"speeds\", the icon with the speeds drawn beside it, for trays\n"
         "                       that keep an image's width\n"
         "\n"
         "On a desktop, the interface runs in a window (GTK and WebKitGTK), the tray goes to the\n"
         "session bus (StatusNotifierItem), copied text to the X11 clipboard (or wl-copy on\n"
         "Wayland), and dark mode follows the desktop.\n"
         "\n"
         "A second start while a host runs on the same socket brings the running host's\n"
         "window back and exits.\n";
}

std::optional<std::string> identifierProblem(const HostOptions& options,
                                             const platform::Value& info) {
  // An identifier from the command line hides the bundle's, which is then not checked. With
  // neither, named is null and there is nothing to refuse.
  const std::string* named =
      options.identifier ? &*options.identifier : info.stringAt("identifier");
  if (named == nullptr || platform::isSingleFolderName(*named)) return std::nullopt;
  std::string shown;
  // A NUL is shown as the two characters \0, since text printed as a C string would end there.
  for (char c : *named) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "the identifier \"" + shown + "\" (" +
         (options.identifier ? "from --identifier" : "from the bundle's Contents/Info.json") +
         ") cannot name the data folder: it must be one folder name, not empty, \".\" or "
         "\"..\", and without \"/\" or NUL";
}

}  // namespace pelmar::app
