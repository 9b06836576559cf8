#include "proxy_settings/proxy_settings_plugin.h"

#include <csignal>
#include <expected>
#include <map>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "proxy_settings/gvariant_text.h"

namespace pelmar::plugins {

namespace {

using platform::ChannelCall;
using platform::ChannelError;
using platform::ChannelReply;
using platform::Value;

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr const char* kProtocols[] = {"http", "https", "socks"};
constexpr const char* kDefaultHost = "127.0.0.1";

// A tool stuck on the session bus must not hold the main thread for ever.
constexpr auto kToolLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxToolOutput = 1 << 20;

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxBypassEntries = 256;
constexpr std::size_t kMaxBypassEntryBytes = 255;

ChannelError error(const char* code, std::string message) {
  return ChannelError{code, std::move(message), std::nullopt};
}

ChannelError badArguments(std::string message) {
  return error("BAD_ARGS", std::move(message));
}

ChannelError schemaMissing() {
  return error("UNAVAILABLE", std::string("the GNOME proxy settings (schema ") + kSchema +
                                  ") are not installed on this desktop");
}

struct ProxyRequest {
  std::string host;
  std::int64_t port = 0;
  std::optional<std::vector<std::string>> bypass;
};

// Letters, digits, '.', '-' and ':' only: names, IPv4 and IPv6 addresses, nothing that the
// GVariant parser could read as more than one string.
bool isHostText(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  for (const char c : host) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '.' && c != '-' && c != ':') return false;
  }
  return true;
}

// Bypass entries hold patterns such as "*.local" or "10.0.0.0/8": printable ASCII, no spaces.
bool isBypassText(const std::string& entry) {
  if (entry.empty() || entry.size() > kMaxBypassEntryBytes) return false;
  for (const char c : entry) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::expected<ProxyRequest, ChannelError> parseEnable(const Value& arguments) {
  static const std::string kShape =
      "enable needs {\"port\": 1-65535, \"host\"?: string, \"bypass\"?: [string]}";
  if (arguments.asMap() == nullptr) return std::unexpected(badArguments(kShape));
  ProxyRequest request;

  const Value* port = arguments.find("port");
  const auto portNumber = port ? port->asInt() : std::nullopt;
  if (!portNumber || *portNumber < 1 || *portNumber > 65535) {
    return std::unexpected(badArguments("port must be an integer from 1 to 65535; " + kShape));
  }
  request.port = *portNumber;

  request.host = kDefaultHost;
  if (const Value* host = arguments.find("host"); host && !host->isNull()) {
    const std::string* text = host->asString();
    if (text == nullptr || !isHostText(*text)) {
      return std::unexpected(
          badArguments("host must be a name or address of letters, digits, '.', '-' and ':' only"));
    }
    request.host = *text;
  }

  if (const Value* bypass = arguments.find("bypass"); bypass && !bypass->isNull()) {
    const platform::ValueList* list = bypass->asList();
    if (list == nullptr || list->size() > kMaxBypassEntries) {
      return std::unexpected(badArguments("bypass must be a list of at most 256 strings"));
    }
    std::vector<std::string> entries;
    for (const Value& item : *list) {
      const std::string* text = item.asString();
      if (text == nullptr || !isBypassText(*text)) {
        return std::unexpected(badArguments(
            "every bypass entry must be a non-empty string of printable ASCII without spaces, "
            "at most 255 bytes"));
      }
      entries.push_back(*text);
    }
    request.bypass = std::move(entries);
  }
  return request;
}

class Gsettings {
 public:
  Gsettings(platform::ProcessLauncher& launcher, std::string path)
      : launcher_(launcher), path_(std::move(path)) {}

  // Runs the tool and collects its standard output; the tool's own failures are its status.
  std::expected<platform::ToolRun, ChannelError> run(std::vector<std::string> arguments) {
    platform::LaunchRequest request;
    request.executablePath = path_;
    request.arguments = std::move(arguments);
    request.standardInput = platform::InputMode::Empty;
    request.standardOutput = platform::OutputMode::Pipe;
    request.standardError = platform::OutputMode::Discard;
    auto launched = launcher_.launch(request);
    if (!launched) {
      return std::unexpected(
          error("UNAVAILABLE",
                "cannot run the GNOME settings tool, so this desktop has no system "
                "proxy settings to change: " +
                    launched.error().message));
    }
    std::shared_ptr<platform::Process> process = std::move(*launched);
    std::shared_ptr<platform::OutputPipe> pipe = process->standardOutput();

    // Read while waiting, so that a tool with much to say never blocks on a full pipe.
    platform::ToolRun out;
    const auto deadline = std::chrono::steady_clock::now() + kToolLimit;
    for (;;) {
      const bool exited = process->waitUntilExit(std::chrono::milliseconds(20));
      if (pipe) {
        if (auto chunk = pipe->readAvailable(kMaxToolOutput)) out.output += *chunk;
      }
      if (exited) break;
      if (std::chrono::steady_clock::now() > deadline || out.output.size() > kMaxToolOutput) {
        process->sendSignal(SIGKILL);
        process->waitUntilExit();
        return std::unexpected(error("PROXY_FAILED", out.output.size() > kMaxToolOutput
                                                         ? "gsettings wrote more than 1 MiB"
                                                         : "gsettings did not finish within 10 "
                                                           "seconds"));
      }
    }
    out.status = process->terminationStatus().value_or(-1);
    return out;
  }

  // The printed value of one key; a failing read means the schema is missing.
  std::expected<std::string, ChannelError> get(const std::string& schema, const std::string& key) {
    auto ran = run({"get", schema, key});
    if (!ran) return std::unexpected(ran.error());
    if (ran->status != 0) return std::unexpected(schemaMissing());
    return ran->output;
  }

  std::optional<ChannelError> set(const std::string& schema, const std::string& key,
                                  const std::string& value) {
    auto ran = run({"set", schema, key, value});
    if (!ran) return ran.error();
    if (ran->status != 0) {
      return error("PROXY_FAILED", "gsettings could not set " + schema + " " + key +
                                       " (exit status " + std::to_string(ran->status) + ")");
    }
    return std::nullopt;
  }

  // Sets the mode last, then reads it back: a desktop whose settings service is unreachable
  // may accept a change and keep nothing of it.
  std::optional<ChannelError> setMode(const std::string& mode) {
    if (auto failed = set(kSchema, "mode", gvariant::quoteString(mode))) return failed;
    auto now = get(kSchema, "mode");
    if (!now) return now.error();
    if (gvariant::parseString(*now) != mode) {
      return error("PROXY_FAILED", "the desktop did not keep the proxy mode '" + mode +
                                       "'; is its settings "
                                       "service running?");
    }
    return std::nullopt;
  }

 private:
  platform::ProcessLauncher& launcher_;
  std::string path_;
};

std::optional<ChannelError> enable(Gsettings& gsettings, const ProxyRequest& request) {
  if (auto probe = gsettings.get(kSchema, "mode"); !probe) return probe.error();
  if (request.bypass) {
    if (auto failed =
            gsettings.set(kSchema, "ignore-hosts", gvariant::quoteStringArray(*request.bypass))) {
      return failed;
    }
  }
  for (const char* protocol : kProtocols) {
    const std::string schema = std::string(kSchema) + "." + protocol;
    if (auto failed = gsettings.set(schema, "host", gvariant::quoteString(request.host))) {
      return failed;
    }
    if (auto failed = gsettings.set(schema, "port", std::to_string(request.port))) return failed;
  }
  return gsettings.setMode("manual");
}

std::optional<ChannelError> disable(Gsettings& gsettings) {
  if (auto probe = gsettings.get(kSchema, "mode"); !probe) return probe.error();
  return gsettings.setMode("none");
}

std::expected<Value, ChannelError> current(Gsettings& gsettings) {
  auto ran = gsettings.run({"list-recursively", kSchema});
  if (!ran) return std::unexpected(ran.error());
  if (ran->status != 0) return std::unexpected(schemaMissing());

  // Lines of "<schema> <key> <printed value>".
  std::map<std::string, std::string> printed;
  for (std::string_view line : platform::splitDroppingEmpty(ran->output, '\n')) {
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    printed.emplace(line.substr(0, second), line.substr(second + 1));
  }
  auto unreadable = [](const std::string& name) {
    return std::unexpected(error("PROXY_FAILED", "gsettings gave no readable value for " + name));
  };
  auto text = [&](const std::string& name) -> std::optional<std::string> {
    auto found = printed.find(name);
    return found == printed.end() ? std::nullopt : gvariant::parseString(found->second);
  };

  const std::string schema(kSchema);
  platform::ValueMap settings;
  auto mode = text(schema + " mode");
  if (!mode) return unreadable(schema + " mode");
  settings.emplace("mode", *mode);

  auto ignored = printed.find(schema + " ignore-hosts");
  auto bypass =
      ignored == printed.end() ? std::nullopt : gvariant::parseStringArray(ignored->second);
  if (!bypass) return unreadable(schema + " ignore-hosts");
  platform::ValueList bypassList(bypass->begin(), bypass->end());
  settings.emplace("bypass", std::move(bypassList));

  for (const char* protocol : kProtocols) {
    const std::string name = schema + "." + protocol;
    auto host = text(name + " host");
    if (!host) return unreadable(name + " host");
    auto port = printed.find(name + " port");
    auto portNumber = port == printed.end() ? std::nullopt : gvariant::parseInt(port->second);
    if (!portNumber) return unreadable(name + " port");
    settings.emplace(protocol, platform::ValueMap{{"host", *host}, {"port", *portNumber}});
  }
  return Value(std::move(settings));
}

}  // namespace

void ProxySettingsPlugin::registerWithRegistrar(
    std::shared_ptr<platform::PluginRegistrar> registrar, std::string gsettingsPath) {
  platform::EngineMessenger& messenger = registrar->messenger();
  messenger.setMethodCallHandler(
      kProxySettingsChannelName,
      [registrar = std::move(registrar), gsettingsPath = std::move(gsettingsPath)](
          const ChannelCall& call, ChannelReply reply) {
        Gsettings gsettings(registrar->processes(), gsettingsPath);
        if (call.method == "enable") {
          auto request = parseEnable(call.arguments);
          if (!request) return reply(request.error());
          if (auto failed = enable(gsettings, *request)) return reply(*failed);
          return reply(Value(true));
        }
        if (call.method == "disable") {
          if (auto failed = disable(gsettings)) return reply(*failed);
          return reply(Value(true));
        }
        if (call.method == "get") {
          auto settings = current(gsettings);
          if (!settings) return reply(settings.error());
          return reply(std::move(*settings));
        }
        reply(platform::ChannelNotImplemented{});
      });
}

}  // namespace pelmar::plugins
