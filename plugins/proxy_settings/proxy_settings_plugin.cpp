#include "proxy_settings/proxy_settings_plugin.h"

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <vector>

#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/process.h"
#include "proxy_settings/gnome_proxy_settings.h"
#include "proxy_settings/kde_proxy_settings.h"

namespace pelmar::plugins {

namespace {

using platform::ChannelCall;
using platform::ChannelError;
using platform::ChannelReply;
using platform::ReplyValue;
using platform::Value;
using proxy::ProxyRequest;

constexpr const char* kDefaultHost = "127.0.0.1";

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxBypassEntries = 256;
constexpr std::size_t kMaxBypassEntryBytes = 255;

ChannelError badArguments(std::string message) {
  return proxy::proxyError("BAD_ARGS", std::move(message));
}

// Letters, digits, '.', '-' and ':' only: names, IPv4 and IPv6 addresses, nothing that a
// settings file or a proxy URL could read as more than the host.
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

// The plugin's queue and the main context that its settings use on the queue's thread, so that
// their change notifications never reach the main loop.
class Worker {
 public:
  using Work = std::function<ReplyValue()>;

  explicit Worker(platform::Dispatch& dispatch)
      : dispatch_(dispatch), context_(g_main_context_new()), queue_(dispatch.makeSerialQueue()) {}
  ~Worker() {
    queue_.reset();  // waits for the running call, which uses the context
    g_main_context_unref(context_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `work` after every call queued before it, and answers with its result on the main
  // thread.
  void serve(Work work, ChannelReply reply) {
    queue_->async([&dispatch = dispatch_, context = context_, work = std::move(work),
                   reply = std::move(reply)] {
      g_main_context_push_thread_default(context);
      ReplyValue answer = work();
      // What the settings queued for this context; nothing else ever iterates it.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_pop_thread_default(context);
      dispatch.mainAsync([reply, answer = std::move(answer)] { reply(answer); });
    });
  }

 private:
  platform::Dispatch& dispatch_;
  GMainContext* context_;
  std::unique_ptr<platform::SerialQueue> queue_;
};

// One change on both desktops: GNOME's settings first, as on every desktop, then KDE's own in a
// KDE session.
template <typename Change>
Worker::Work change(platform::PluginRegistrar& registrar, Change change) {
  return [&processes = registrar.processes(), &files = registrar.fileManager(),
          environment = registrar.processes().environment(), change]() -> ReplyValue {
    auto gnome = proxy::GnomeProxySettings::open();
    if (!gnome) return gnome.error();
    proxy::KdeProxySettings kde(processes, files, environment);
    if (auto failed = change(*gnome, kde, proxy::isKdeSession(environment))) return *failed;
    return Value(true);
  };
}

}  // namespace

void ProxySettingsPlugin::registerWithRegistrar(
    std::shared_ptr<platform::PluginRegistrar> registrar) {
  auto worker = std::make_shared<Worker>(registrar->dispatch());
  platform::EngineMessenger& messenger = registrar->messenger();
  messenger.setMethodCallHandler(
      kProxySettingsChannelName, [registrar = std::move(registrar), worker = std::move(worker)](
                                     const ChannelCall& call, ChannelReply reply) {
        if (call.method == "enable") {
          auto request = parseEnable(call.arguments);
          if (!request) return reply(request.error());
          return worker->serve(
              change(*registrar,
                     [request = std::move(*request)](proxy::GnomeProxySettings& gnome,
                                                     proxy::KdeProxySettings& kde, bool onKde) {
                       auto failed = gnome.enable(request);
                       if (!failed && onKde) failed = kde.enable(request);
                       return failed;
                     }),
              std::move(reply));
        }
        if (call.method == "disable") {
          return worker->serve(change(*registrar,
                                      [](proxy::GnomeProxySettings& gnome,
                                         proxy::KdeProxySettings& kde, bool onKde) {
                                        auto failed = gnome.disable();
                                        if (!failed && onKde) failed = kde.disable();
                                        return failed;
                                      }),
                               std::move(reply));
        }
        if (call.method == "get") {
          return worker->serve(
              []() -> ReplyValue {
                auto gnome = proxy::GnomeProxySettings::open();
                if (!gnome) return gnome.error();
                return gnome->current();
              },
              std::move(reply));
        }
        reply(platform::ChannelNotImplemented{});
      });
}

}  // namespace pelmar::plugins
