#include "autostart/autostart_plugin.h"

#include <glib.h>

#include <cerrno>
#include <expected>
#include <string_view>

#include "platform/bundle.h"
#include "platform/data_directory.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace pelmar::plugins {

namespace {

using platform::ChannelCall;
using platform::ChannelError;
using platform::ChannelReply;
using platform::ReplyValue;
using platform::Value;

constexpr const char* kGroup = "Desktop Entry";
constexpr const char* kFallbackName = "Pelmar";
// Far beyond any autostart entry; a bigger file counts as no entry.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;
// Leaves room in one file name (255 bytes) for ".desktop" and the temporary file's suffix.
constexpr std::size_t kMaxIdentifierBytes = 200;

ChannelError failed(std::string message) {
  return ChannelError{"AUTOSTART_FAILED", std::move(message), std::nullopt};
}

bool isAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A name that is one file name anywhere, and a desktop file and icon name: a letter or digit,
// then letters, digits, '.', '_' and '-'.
bool isPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxIdentifierBytes || !isAsciiAlphanumeric(name[0])) {
    return false;
  }
  for (const char c : name) {
    if (!isAsciiAlphanumeric(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Text that a desktop entry's value can hold as it is: UTF-8 on one line, without control
// characters.
bool isEntryText(std::string_view text) {
  if (!platform::isValidUtf8(text)) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// One argument of an Exec key, as freedesktop.org's desktop entries have it: quoted whole when it
// holds a reserved character, with '"', '`', '$' and '\' escaped inside the quotes, and '%'
// doubled, since a single one starts a field code.
std::string execArgument(std::string_view argument) {
  const bool quoted = argument.empty() ||
                      argument.find_first_of(" \t\n\"'\\><~|&;$*?#`()") != std::string_view::npos;
  std::string out = quoted ? "\"" : "";
  for (const char c : argument) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return quoted ? out + '"' : out;
}

// A string value of a desktop entry: its backslashes escaped, as the key-file format reads them
// before anything else (the Exec quoting's own backslashes included).
std::string entryValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Whether desktops start the entry: it is a desktop entry, not hidden and not switched off. As
// GNOME reads them: a Hidden that is no boolean hides nothing, an X-GNOME-Autostart-enabled that
// is no boolean switches the entry off.
bool startsAtLogin(std::string_view text) {
  GKeyFile* file = g_key_file_new();
  bool starts =
      g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr) &&
      g_key_file_has_group(file, kGroup) &&
      !g_key_file_get_boolean(file, kGroup, "Hidden", nullptr);
  if (starts && g_key_file_has_key(file, kGroup, "X-GNOME-Autostart-enabled", nullptr)) {
    starts = g_key_file_get_boolean(file, kGroup, "X-GNOME-Autostart-enabled", nullptr);
  }
  g_key_file_free(file);
  return starts;
}

// The desktop entry that starts the host at `executable` in the background, or why there can be
// none.
std::expected<std::string, ChannelError> entryText(const platform::Bundle& bundle,
                                                   const std::string& identifier,
                                                   const std::optional<std::string>& executable) {
  if (!executable || !executable->starts_with('/') || !isEntryText(*executable)) {
    return std::unexpected(failed(
        "the host's own path is unknown, or it is no text that an autostart entry can hold"));
  }
  const Value info = bundle.infoDictionary();
  const std::string* named = info.stringAt("name");
  const std::string name = named && !named->empty() && isEntryText(*named) ? *named : kFallbackName;
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + entryValue(name) + "\n";
  text += "Icon=" + identifier + "\n";
  text += "Exec=" + entryValue(execArgument(*executable)) + " --background\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

// The application's autostart entry: the file, and what `enable` writes there.
class AutostartEntry {
 public:
  AutostartEntry(platform::FileManager& files, std::string folder, std::string path,
                 std::expected<std::string, ChannelError> text)
      : files_(files), folder_(std::move(folder)), path_(std::move(path)), text_(std::move(text)) {}

  ReplyValue isEnabled() {
    auto contents = files_.contentsOfRegularFile(path_, kMaxEntryBytes);
    if (contents) return Value(startsAtLogin(*contents));
    // Nothing there, or nothing a desktop would read as an entry (a directory, a FIFO, a file
    // far too big).
    if (contents.error().code == ENOENT || platform::isRefusedFile(contents.error())) {
      return Value(false);
    }
    return failed("cannot read the autostart entry: " + contents.error().message);
  }

  ReplyValue enable() {
    if (!text_) return text_.error();
    if (auto made = files_.createDirectory(folder_, /*withIntermediates=*/true); !made) {
      return failed("cannot make the autostart folder: " + made.error().message);
    }
    if (auto written = files_.replaceFileAtomically(path_, *text_, 0644); !written) {
      return failed("cannot write the autostart entry: " + written.error().message);
    }
    return Value(true);
  }

  ReplyValue disable() {
    if (auto removed = files_.removeItem(path_); !removed && removed.error().code != ENOENT) {
      return failed("cannot remove the autostart entry: " + removed.error().message);
    }
    return Value(true);
  }

 private:
  platform::FileManager& files_;
  const std::string folder_;
  const std::string path_;
  const std::expected<std::string, ChannelError> text_;
};

// The application's entry in the user's autostart folder, or why it has none.
std::expected<std::shared_ptr<AutostartEntry>, ChannelError> entryFor(
    platform::PluginRegistrar& registrar, const std::optional<std::string>& executable) {
  const auto config =
      platform::userFolder(registrar.processes().environment(), "XDG_CONFIG_HOME", "/.config");
  if (!config) {
    return std::unexpected(
        failed("there is no folder for autostart entries: neither XDG_CONFIG_HOME nor HOME is an "
               "absolute path"));
  }
  const platform::Bundle& bundle = registrar.bundle();
  const std::string identifier =
      bundle.bundleIdentifier().value_or(platform::kFallbackBundleIdentifier);
  if (!isPlainFileName(identifier)) {
    return std::unexpected(
        failed("the bundle identifier \"" + identifier + "\" cannot name an autostart entry"));
  }
  const std::string folder = *config + "/autostart";
  return std::make_shared<AutostartEntry>(registrar.fileManager(), folder,
                                          folder + "/" + identifier + ".desktop",
                                          entryText(bundle, identifier, executable));
}

}  // namespace

void AutostartPlugin::registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar,
                                            std::optional<std::string> executablePath) {
  auto entry = entryFor(*registrar, executablePath);
  registrar->messenger().setMethodCallHandler(
      kAutostartChannelName,
      [entry = std::move(entry)](const ChannelCall& call, ChannelReply reply) {
        const std::string& method = call.method;
        if (method != "isEnabled" && method != "enable" && method != "disable") {
          return reply(platform::ChannelNotImplemented{});
        }
        if (!entry) return reply(entry.error());
        if (method == "isEnabled") return reply((*entry)->isEnabled());
        reply(method == "enable" ? (*entry)->enable() : (*entry)->disable());
      });
}

}  // namespace pelmar::plugins
