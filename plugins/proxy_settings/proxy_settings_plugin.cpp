#include "proxy_settings/proxy_settings_plugin.h"

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <vector>

#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/process.h"
#include "proxy_settings/gnome_proxy_settings.h"
#include "proxy_settings/kde_proxy_settings.h"
#include "proxy_settings/proxy_journal.h"
#include "system/log.h"

namespace pelmar::plugins {

namespace {

using platform::ChannelCall;
using platform::ChannelError;
using platform::ChannelReply;
using platform::ReplyValue;
using platform::Value;
using proxy::ProxyJournal;
using proxy::ProxyRequest;

constexpr const char* kDefaultHost = "127.0.0.1";
// How long quitting waits for the person's proxy settings to be put back; a settings service
// that hangs must not keep the host from ending (the next start puts them back then).
constexpr std::chrono::milliseconds kQuitLimit{5000};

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
    queue_->async([this, work = std::move(work), reply = std::move(reply)] {
      ReplyValue answer = within(work);
      dispatch_.mainAsync([reply, answer = std::move(answer)] { reply(answer); });
    });
  }

  // Runs `work` after every call queued before it and waits for it, at most `limit`.
  void runAndWait(Work work, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    queue_->async([this, work = std::move(work), done] {
      (void)within(work);
      done->set_value();
    });
    (void)finished.wait_for(limit);
  }

 private:
  ReplyValue within(const Work& work) {
    g_main_context_push_thread_default(context_);
    // What the settings queued for this context; nothing else ever iterates it. Before the
    // work too: a back end that follows its file (the keyfile one) hears of a person's change
    // only here.
    auto settle = [this] {
      while (g_main_context_iteration(context_, FALSE)) {
      }
    };
    settle();
    ReplyValue answer = work();
    settle();
    g_main_context_pop_thread_default(context_);
    return answer;
  }

  platform::Dispatch& dispatch_;
  GMainContext* context_;
  std::unique_ptr<platform::SerialQueue> queue_;
};

// The desktop's proxy as this host changes it. Before its first change the host records the
// person's own settings in a journal; turning the proxy off, quitting, and the next start after
// a host that died put them back, each only while the desktop still points at the address the
// host set: a change the person made since stands, and the journal is dropped. Blocking: on the
// worker's thread only.
class SystemProxy {
 public:
  explicit SystemProxy(platform::PluginRegistrar& registrar)
      : processes_(registrar.processes()),
        files_(registrar.fileManager()),
        environment_(registrar.processes().environment()),
        journal_(proxy::JournalFile::forUser(
            files_, environment_,
            registrar.bundle().bundleIdentifier().value_or(platform::kFallbackBundleIdentifier))),
        me_(proxy::ownStamp(files_)) {}

  ReplyValue enable(const ProxyRequest& request) {
    auto gnome = proxy::GnomeProxySettings::open();
    if (!gnome) return gnome.error();
    proxy::KdeProxySettings kde = kdeSettings();
    const bool onKde = proxy::isKdeSession(environment_);
    if (!journal_) {
      return proxy::proxyFailed(
          "the person's own proxy settings cannot be kept before they are changed: neither "
          "XDG_STATE_HOME nor HOME is an absolute path");
    }
    const std::optional<ProxyJournal> before = readJournal();
    ProxyJournal next;
    if (before && pointsAt(*before, *gnome, kde)) {
      next = *before;  // still ours: what the person had stays what comes back
    } else {
      next.gnome = proxy::GnomeProxySettings::saved();
      if (onKde) {
        auto saved = kde.saved();
        if (!saved) return saved.error();
        next.kde = std::move(*saved);
      }
    }
    next.set = {request.host, request.port};
    next.owner = me_;
    if (auto written = journal_->write(next); !written) {
      return proxy::proxyFailed(
          "the person's own proxy settings cannot be kept before they are "
          "changed, so nothing was changed: " +
          written.error().message);
    }
    auto failed = gnome->enable(request);
    if (!failed && onKde) failed = kde.enable(request);
    if (failed) {
      if (before) {
        (void)journal_->write(*before);
      } else {
        (void)putBack(next, &*gnome, kde);
        journal_->remove();
      }
      return *failed;
    }
    return Value(true);
  }

  ReplyValue disable() {
    auto gnome = proxy::GnomeProxySettings::open();
    if (!gnome) return gnome.error();
    proxy::KdeProxySettings kde = kdeSettings();
    const std::optional<ProxyJournal> journal = readJournal();
    if (!journal) {
      // Nothing recorded: the proxy is turned off and its addresses stay.
      auto failed = gnome->disable();
      if (!failed && proxy::isKdeSession(environment_)) failed = kde.disable();
      if (failed) return *failed;
      return Value(true);
    }
    if (auto failed = putBack(*journal, &*gnome, kde)) return *failed;
    journal_->remove();
    return Value(true);
  }

  ReplyValue get() {
    auto gnome = proxy::GnomeProxySettings::open();
    if (!gnome) return gnome.error();
    const Value current = gnome->current();
    platform::ValueMap settings = *current.asMap();
    const std::optional<ProxyJournal> journal = readJournal();
    settings.insert_or_assign("byThisHost",
                              journal && journal->owner == me_ && gnome->pointsAt(journal->set));
    return Value(std::move(settings));
  }

  // As the host quits: what this host set goes back to what the person had.
  void putBackOwn() {
    const std::optional<ProxyJournal> journal = readJournal();
    if (!journal || journal->owner != me_) return;
    settle(*journal);
  }

  // As the host starts: a journal left by a host that no longer runs (killed, crashed, the
  // power lost) is settled as that host would have settled it on its way out.
  void repairLeftover() {
    const std::optional<ProxyJournal> journal = readJournal();
    if (!journal || journal->owner == me_ || proxy::stillRuns(files_, journal->owner)) return;
    if (settle(*journal)) {
      PELMAR_LOG(Message,
                 "pelmar: the system proxy that a host which is gone had set is settled: the "
                 "desktop's own settings are back where it still pointed at %s port %lld",
                 journal->set.host.c_str(), static_cast<long long>(journal->set.port));
    }
  }

 private:
  proxy::KdeProxySettings kdeSettings() { return {processes_, files_, environment_}; }

  std::optional<ProxyJournal> readJournal() {
    if (!journal_) return std::nullopt;
    auto journal = journal_->read();
    if (journal) return *journal;
    // Nothing in it can be put back; kept, it would only stand in the way of every change.
    PELMAR_LOG(Warning, "pelmar: %s; it is removed", journal.error().c_str());
    journal_->remove();
    return std::nullopt;
  }

  static bool pointsAt(const ProxyJournal& journal, proxy::GnomeProxySettings& gnome,
                       proxy::KdeProxySettings& kde) {
    return gnome.pointsAt(journal.set) || (journal.kde && kde.pointsAt(journal.set));
  }

  // Each desktop that still points at the journal's address gets the person's settings back.
  static proxy::ChangeOutcome putBack(const ProxyJournal& journal, proxy::GnomeProxySettings* gnome,
                                      proxy::KdeProxySettings& kde) {
    if (gnome != nullptr && gnome->pointsAt(journal.set)) {
      if (auto failed = proxy::GnomeProxySettings::restore(journal.gnome)) return failed;
    }
    if (journal.kde && kde.pointsAt(journal.set)) return kde.restore(*journal.kde);
    return std::nullopt;
  }

  // Puts back and drops the journal; a journal that could not be put back stays for the next
  // start. Whether it was settled.
  bool settle(const ProxyJournal& journal) {
    auto gnome = proxy::GnomeProxySettings::open();
    proxy::KdeProxySettings kde = kdeSettings();
    if (auto failed = putBack(journal, gnome ? &*gnome : nullptr, kde)) {
      PELMAR_LOG(Warning, "pelmar: the desktop's own proxy settings could not be put back: %s",
                 failed->message.c_str());
      return false;
    }
    journal_->remove();
    return true;
  }

  platform::ProcessLauncher& processes_;
  platform::FileManager& files_;
  const platform::Environment environment_;
  std::optional<proxy::JournalFile> journal_;
  const proxy::ProcessStamp me_;
};

}  // namespace

void ProxySettingsPlugin::registerWithRegistrar(
    std::shared_ptr<platform::PluginRegistrar> registrar) {
  auto worker = std::make_shared<Worker>(registrar->dispatch());
  auto proxy = std::make_shared<SystemProxy>(*registrar);
  // First of all the worker's calls: what a host that died left behind.
  worker->serve(
      [proxy] {
        proxy->repairLeftover();
        return ReplyValue(Value());
      },
      platform::ChannelReply([](const ReplyValue&) {}));
  registrar->application().observeTermination([worker, proxy] {
    worker->runAndWait(
        [proxy] {
          proxy->putBackOwn();
          return ReplyValue(Value());
        },
        kQuitLimit);
  });

  platform::EngineMessenger& messenger = registrar->messenger();
  messenger.setMethodCallHandler(
      kProxySettingsChannelName, [worker = std::move(worker), proxy = std::move(proxy)](
                                     const ChannelCall& call, ChannelReply reply) {
        if (call.method == "enable") {
          auto request = parseEnable(call.arguments);
          if (!request) return reply(request.error());
          return worker->serve(
              [proxy, request = std::move(*request)] { return proxy->enable(request); },
              std::move(reply));
        }
        if (call.method == "disable") {
          return worker->serve([proxy] { return proxy->disable(); }, std::move(reply));
        }
        if (call.method == "get") {
          return worker->serve([proxy] { return proxy->get(); }, std::move(reply));
        }
        reply(platform::ChannelNotImplemented{});
      });
}

}  // namespace pelmar::plugins
