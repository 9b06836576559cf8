// The system proxy plugin: GNOME's settings through GSettings in the process, KDE's kioslaverc
// through kwriteconfig or a key file with the signal that makes KDE programs read it again, and
// a change that waits holding no other client. In process over an in-process messenger, and
// through the running host's socket.
//
// GLib fixes the settings back end and the schema folders at their first use in a process, so
// the tests in this process use the memory back end and the installed schemas throughout; the
// tests that need another back end or no schemas run a host of their own.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/linux_services.h"
#include "fakes/fake_process.h"
#include "os/directory_bundle.h"
#include "platform/engine_view_controller.h"
#include "platform/in_process_messenger.h"
#include "proxy_settings/kde_proxy_settings.h"
#include "proxy_settings/proxy_settings_plugin.h"
#include "support/host_harness.h"
#include "support/reply_matchers.h"
#include "support/session_bus.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ChannelError;
using platform::Float;
using platform::ReplyValue;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;

constexpr const char* kChannel = "pelmar/system_proxy";
constexpr const char* kProxySchema = "org.gnome.system.proxy";

bool proxySchemaInstalled() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  return true;
}

#define REQUIRE_PROXY_SCHEMA()                                                   \
  if (!proxySchemaInstalled())                                                   \
  GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed (package " \
                  "gsettings-desktop-schemas)"

// The plugin on real services around an in-process messenger, in a session that the test
// describes: settings in memory, a configuration folder and a PATH of the test's own, and no
// session bus unless the test starts one (a KDE session must never signal the desktop of the
// machine that runs the tests).
struct ProxyBench {
  // `withBus`: a private session bus, which the plugin then signals.
  explicit ProxyBench(const std::string& desktop, bool withBus = false,
                      platform::ProcessLauncher* processes = nullptr)
      : backend("GSETTINGS_BACKEND", "memory"),
        currentDesktop("XDG_CURRENT_DESKTOP", desktop),
        configHome("XDG_CONFIG_HOME", root / "config"),
        noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt),
        runtime("XDG_RUNTIME_DIR", std::nullopt),
        dataHome("XDG_DATA_HOME", root / "data"),
        stateHome("XDG_STATE_HOME", root / "state"),
        // Started while the PATH still finds dbus-daemon.
        bus(withBus ? std::make_unique<PrivateSessionBus>() : nullptr),
        path("PATH", root / "tools"),
        host(platform::os::DirectoryBundle(root / "Pelmar.app", std::nullopt, "com.pelmar.bench",
                                           ValueMap{})) {
    fs::create_directories(root / "tools");
    platform::HostServices services = host.services();
    // A recording launcher reports the test's own environment, as the host's does.
    if (auto* recording = dynamic_cast<RecordingProcessLauncher*>(processes)) {
      recording->hostEnvironment = services.processes.environment();
    }
    view = std::make_shared<platform::EngineViewController>(
        messenger, platform::HostServices{
                       services.application, services.bundle, services.fileManager,
                       processes ? *processes : services.processes, services.dispatch,
                       services.scripts, services.statusBar, services.graphics, services.pasteboard,
                       services.screens, services.webViews, services.notifications});
    plugins::ProxySettingsPlugin::registerWithRegistrar(view->registrarForPlugin("Proxy"));
  }

  // Delivers the call and spins the main loop until it is answered.
  ReplyValue call(const std::string& method, Value arguments = {}) {
    std::optional<ReplyValue> answer;
    messenger.deliver(kChannel, {method, std::move(arguments)},
                      platform::ChannelReply([&](ReplyValue value) { answer = std::move(value); }));
    if (!spinUntil([&] { return answer.has_value(); })) {
      return ChannelError{"TEST_NO_REPLY", method, std::nullopt};
    }
    return *answer;
  }

  std::string kioslaverc() const { return root / "config/kioslaverc"; }

  TempDir root;
  ScopedEnv backend, currentDesktop, configHome, noBus, runtime, dataHome, stateHome;
  std::unique_ptr<PrivateSessionBus> bus;
  ScopedEnv path;
  app::LinuxServices host;
  platform::InProcessMessenger messenger;
  std::shared_ptr<platform::EngineViewController> view;
};

// The values of one group of a key file, as GLib reads them; {"<unreadable>": message} when it
// cannot.
std::map<std::string, std::string> group(const std::string& path, const char* name) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &error)) {
    return {{"<unreadable>", error->message}};
  }
  std::map<std::string, std::string> out;
  g_auto(GStrv) keys = g_key_file_get_keys(file, name, nullptr, nullptr);
  for (gchar** key = keys; key != nullptr && *key != nullptr; ++key) {
    g_autofree gchar* value = g_key_file_get_string(file, name, *key, nullptr);
    out[*key] = value != nullptr ? value : "<not a string>";
  }
  return out;
}

// Every reparseSlaveConfiguration signal on the bus, with its argument.
class KioSchedulerListener {
 public:
  explicit KioSchedulerListener(const std::string& address) : connection_(connectTo(address)) {
    g_dbus_connection_signal_subscribe(
        connection_, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
        "/KIO/Scheduler", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* arguments, gpointer self) {
          g_autofree gchar* printed = g_variant_print(arguments, FALSE);
          static_cast<KioSchedulerListener*>(self)->heard.emplace_back(printed);
        },
        this, nullptr);
  }
  ~KioSchedulerListener() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  // The signals heard up to now, settled by a round trip to the bus, which they precede.
  std::vector<std::string> settled() {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    drain();
    return heard;
  }

  std::vector<std::string> heard;

 private:
  GDBusConnection* connection_;
};

const json kBypass = {"localhost", "*.local", "10.0.0.0/8", R"(it's\odd)"};

// A kioslaverc with the person's own proxy settings among other groups.
constexpr const char* kExistingKioslaverc =
    "# written by hand\n"
    "[$Version]\n"
    "update_info=kioslave.upd:kioslave-5.0\n"
    "\n"
    "[Cache Settings]\n"
    "CacheDir=/home/u/.cache/kio\n"
    "\n"
    "[Proxy Settings]\n"
    "AuthMode=0\n"
    "ProxyType=4\n"
    "httpProxy=http_proxy\n"
    "NoProxyFor=old.example\n";

// --- GNOME's settings ------------------------------------------------------------------------

TEST(ProxySettings, BadArgumentsAreRefusedAtOnce) {
  RecordingProcessLauncher processes;
  ProxyBench bench("KDE", /*withBus=*/false, &processes);
  const Value cases[] = {
      Value(),
      ValueList{Value(7890)},
      ValueMap{},
      ValueMap{{"port", 0}},
      ValueMap{{"port", 65536}},
      ValueMap{{"port", -1}},
      ValueMap{{"port", "7890"}},
      ValueMap{{"port", Float{7890}}},
      ValueMap{{"port", 7890}, {"host", ""}},
      ValueMap{{"port", 7890}, {"host", 127}},
      ValueMap{{"port", 7890}, {"host", "a b"}},
      ValueMap{{"port", 7890}, {"host", "x'y"}},
      ValueMap{{"port", 7890}, {"host", "x 1\nsocksProxy=y"}},
      ValueMap{{"port", 7890}, {"host", std::string(254, 'a')}},
      ValueMap{{"port", 7890}, {"bypass", "localhost"}},
      ValueMap{{"port", 7890}, {"bypass", ValueList{Value(1)}}},
      ValueMap{{"port", 7890}, {"bypass", ValueList{Value("")}}},
      ValueMap{{"port", 7890}, {"bypass", ValueList{Value("a b")}}},
      ValueMap{{"port", 7890}, {"bypass", ValueList{Value("\xc3\xa9")}}},
      ValueMap{{"port", 7890}, {"bypass", ValueList(257, Value("x"))}},
  };
  for (const Value& arguments : cases) {
    SCOPED_TRACE(describe(arguments).substr(0, 80));
    // Answered before the handler returns: nothing was queued.
    std::optional<ReplyValue> answer;
    bench.messenger.deliver(kChannel, {"enable", arguments},
                            platform::ChannelReply([&](ReplyValue value) { answer = value; }));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(repliedErrorCode(*answer, "BAD_ARGS"));
  }
  EXPECT_TRUE(notImplemented(bench.call("toggle")));
  EXPECT_EQ(processes.launched.size(), 0u);
  EXPECT_FALSE(fs::exists(bench.kioslaverc()));
}

// The value of a reply's map at `keys`, one level each, against `expected`.
::testing::AssertionResult hasField(const ReplyValue& reply,
                                    std::initializer_list<const char*> keys,
                                    const Value& expected) {
  const Value* value = std::get_if<Value>(&reply);
  for (const char* key : keys) value = value != nullptr ? value->find(key) : nullptr;
  if (value != nullptr && *value == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "replied " << describeReply(reply) << ", expected " << describe(expected) << " there";
}

// Every key of the proxy tree back at its default: the memory back end is the whole process's.
void resetProxyTree() {
  for (const char* child : {"", ".http", ".https", ".ftp", ".socks"}) {
    g_autoptr(GSettings) settings = g_settings_new((std::string(kProxySchema) + child).c_str());
    g_autoptr(GSettingsSchema) schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    g_auto(GStrv) keys = g_settings_schema_list_keys(schema);
    for (gchar** key = keys; *key != nullptr; ++key) g_settings_reset(settings, *key);
  }
  g_settings_sync();
}

// The person's own proxy, set as their settings page would.
void setOwnProxy(const char* mode) {
  g_autoptr(GSettings) proxy = g_settings_new(kProxySchema);
  g_autoptr(GSettings) http = g_settings_new((std::string(kProxySchema) + ".http").c_str());
  const char* ignored[] = {"corp.example", nullptr};
  g_settings_set_strv(proxy, "ignore-hosts", ignored);
  g_settings_set_string(http, "host", "proxy.corp.example");
  g_settings_set_int(http, "port", 3128);
  g_settings_set_string(proxy, "mode", mode);
  g_settings_sync();
}

bool atDefault(const char* schemaId, const char* key) {
  g_autoptr(GSettings) settings = g_settings_new(schemaId);
  g_autoptr(GVariant) value = g_settings_get_user_value(settings, key);
  return value == nullptr;
}

// Every change goes through GSettings in the process: not one process is started, and what was
// set reads back.
TEST(ProxySettings, GnomeChangesStartNoProcess) {
  REQUIRE_PROXY_SCHEMA();
  RecordingProcessLauncher processes;
  ProxyBench bench("ubuntu:GNOME", /*withBus=*/false, &processes);
  resetProxyTree();
  ValueList bypass;
  for (const json& item : kBypass) bypass.emplace_back(item.get<std::string>());
  const ValueMap proxy{{"host", "127.0.0.2"}, {"port", 7890}};

  EXPECT_TRUE(repliedValue(
      bench.call("enable", ValueMap{{"port", 7890}, {"host", "127.0.0.2"}, {"bypass", bypass}}),
      true));
  EXPECT_TRUE(repliedValue(bench.call("get"), ValueMap{{"mode", "manual"},
                                                       {"bypass", bypass},
                                                       {"http", proxy},
                                                       {"https", proxy},
                                                       {"socks", proxy},
                                                       {"byThisHost", true}}));

  // The host defaults to 127.0.0.1; without a bypass list the current one stays.
  EXPECT_TRUE(repliedValue(bench.call("enable", ValueMap{{"port", 1080}}), true));
  const ValueMap defaults{{"host", "127.0.0.1"}, {"port", 1080}};
  EXPECT_TRUE(repliedValue(bench.call("get"), ValueMap{{"mode", "manual"},
                                                       {"bypass", bypass},
                                                       {"http", defaults},
                                                       {"https", defaults},
                                                       {"socks", defaults},
                                                       {"byThisHost", true}}));

  EXPECT_TRUE(repliedValue(bench.call("disable"), true));
  EXPECT_EQ(processes.commandLines(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(bench.kioslaverc())) << "not a KDE session";
}

// Before its first change the host records the person's own settings; turning the proxy off
// puts back exactly those, keys at their default reset to it. A change the person made after
// the host's stands, and without a record the proxy is only turned off.
TEST(ProxySettings, ThePersonsOwnSettingsComeBackAndTheirLaterChangeStands) {
  REQUIRE_PROXY_SCHEMA();
  ProxyBench bench("GNOME");  // first: it picks the memory back end
  resetProxyTree();
  setOwnProxy("manual");
  const std::string journal = bench.root / "state/com.pelmar.bench/system-proxy.json";
  const ReplyValue before = bench.call("get");
  ASSERT_TRUE(hasField(before, {"byThisHost"}, false));

  EXPECT_TRUE(repliedValue(bench.call("enable", ValueMap{{"port", 7890}}), true));
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_EQ(fileMode(journal), 0600u);
  EXPECT_NE(readFile(journal).find("proxy.corp.example"), std::string::npos);
  // Another port: the record still holds what the person had, not the host's first port.
  EXPECT_TRUE(repliedValue(bench.call("enable", ValueMap{{"port", 1080}}), true));
  EXPECT_TRUE(hasField(bench.call("get"), {"byThisHost"}, true));

  EXPECT_TRUE(repliedValue(bench.call("disable"), true));
  EXPECT_TRUE(repliedValue(bench.call("get"), *std::get_if<Value>(&before)));
  EXPECT_TRUE(atDefault("org.gnome.system.proxy.socks", "host"));
  EXPECT_TRUE(atDefault("org.gnome.system.proxy.https", "port"));
  EXPECT_FALSE(fs::exists(journal));

  // The person turns to their own automatic proxy while the host's is on: it stays.
  EXPECT_TRUE(repliedValue(bench.call("enable", ValueMap{{"port", 7890}}), true));
  setOwnProxy("auto");
  EXPECT_TRUE(hasField(bench.call("get"), {"byThisHost"}, false));
  EXPECT_TRUE(repliedValue(bench.call("disable"), true));
  EXPECT_TRUE(hasField(bench.call("get"), {"mode"}, "auto"));
  EXPECT_FALSE(fs::exists(journal));

  // Nothing recorded: off, the addresses stay.
  EXPECT_TRUE(repliedValue(bench.call("disable"), true));
  EXPECT_TRUE(hasField(bench.call("get"), {"mode"}, "none"));
  EXPECT_TRUE(hasField(bench.call("get"), {"http", "host"}, "proxy.corp.example"));

  // A record that makes no sense is dropped, and the next change records afresh.
  writeFile(journal, "{\"version\": 1, \"set\": 7}");
  EXPECT_TRUE(repliedValue(bench.call("enable", ValueMap{{"port", 7890}}), true));
  EXPECT_TRUE(hasField(bench.call("get"), {"byThisHost"}, true));
  EXPECT_TRUE(repliedValue(bench.call("disable"), true));
  EXPECT_TRUE(hasField(bench.call("get"), {"mode"}, "none"));
}

constexpr const char* kDconfService = "/usr/libexec/dconf-service";

// dconf, GNOME's own settings back end, where the machine has it: its module for GIO and its
// service.
bool dconfInstalled() {
  return fs::exists(std::string(PELMAR_GIO_MODULE_DIR) + "/libdconfsettings.so") &&
         fs::exists(kDconfService);
}

// dconf's service on a private bus, keeping its database under `folder`.
struct DconfService {
  explicit DconfService(const std::string& folder) : bus(), owner(connectTo(bus.address())) {
    fs::create_directories(folder + "/run");
    fs::permissions(folder + "/run", fs::perms::owner_all);
    environment = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                   {"XDG_CONFIG_HOME", folder + "/config"},
                   {"XDG_RUNTIME_DIR", folder + "/run"},
                   {"HOME", folder}};
    platform::LaunchRequest request;
    request.executablePath = kDconfService;
    request.environment = environment;
    request.standardInput = platform::InputMode::Empty;
    request.standardError = platform::OutputMode::Discard;
    auto launched = launcher.launch(request);
    if (launched) process = *launched;
  }
  ~DconfService() {
    if (process) {
      process->sendSignal(SIGTERM);
      process->waitUntilExit();
    }
    g_object_unref(owner);
  }

  bool serving() {
    return process && eventually([&] {
             GVariant* reply = g_dbus_connection_call_sync(
                 owner, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", "ca.desrt.dconf"), G_VARIANT_TYPE("(b)"),
                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
             gboolean owned = FALSE;
             if (reply != nullptr) {
               g_variant_get(reply, "(b)", &owned);
               g_variant_unref(reply);
             }
             return owned == TRUE;
           });
  }

  // Gives `h` a GNOME session whose settings go through this service.
  void serve(HostHarness& h) const {
    h.extraEnvironment = environment;
    h.extraEnvironment["GSETTINGS_BACKEND"] = "dconf";
    h.extraEnvironment["XDG_CURRENT_DESKTOP"] = "GNOME";
  }

  PrivateSessionBus bus;
  GDBusConnection* owner;
  platform::Environment environment;
  platform::os::PosixProcessLauncher launcher;
  std::shared_ptr<platform::Process> process;
};

// Through the running host, with the settings back end the test picks: the keyfile back end,
// and dconf through its service, keep the change on disk in the test's folder, never in the
// desktop settings of the machine that runs the tests.
TEST(ProxySettings, RunningHostKeepsTheChangeInTheDesktopsBackEnd) {
  REQUIRE_PROXY_SCHEMA();
  auto roundTrip = [](HostHarness& h, const std::function<void()>& keptOnDisk) {
    h.start();
    auto client = h.connect();
    EXPECT_EQ(h.call(client, kChannel, "enable",
                     {{"port", 7890}, {"host", "127.0.0.2"}, {"bypass", kBypass}})["result"],
              true);
    const json proxy = {{"host", "127.0.0.2"}, {"port", 7890}};
    EXPECT_EQ(h.call(client, kChannel, "get")["result"], json({{"mode", "manual"},
                                                               {"bypass", kBypass},
                                                               {"http", proxy},
                                                               {"https", proxy},
                                                               {"socks", proxy},
                                                               {"byThisHost", true}}));
    keptOnDisk();
    EXPECT_EQ(h.call(client, kChannel, "disable")["result"], true);
    EXPECT_EQ(h.call(client, kChannel, "get")["result"]["mode"], "none");
    EXPECT_EQ(h.call(client, kChannel, "get")["result"]["byThisHost"], false);
  };
  {
    SCOPED_TRACE("keyfile");
    HostHarness h;
    h.extraEnvironment = {{"GSETTINGS_BACKEND", "keyfile"},
                          {"XDG_CONFIG_HOME", h.root / "config"},
                          {"XDG_CURRENT_DESKTOP", "GNOME"}};
    const std::string keyfile = h.root / "config/glib-2.0/settings/keyfile";
    roundTrip(h, [&] {
      EXPECT_NE(readFile(keyfile).find("port=7890"), std::string::npos) << readFile(keyfile);
    });
    // Back to the defaults it had: the keys are gone from the file again.
    EXPECT_EQ(readFile(keyfile).find("port=7890"), std::string::npos) << readFile(keyfile);
  }
  if (!dconfInstalled()) GTEST_SKIP() << "dconf is not installed (dconf-gsettings-backend)";
  {
    SCOPED_TRACE("dconf");
    HostHarness h;
    DconfService dconf(h.root.path());
    ASSERT_TRUE(dconf.serving());
    dconf.serve(h);
    roundTrip(h, [&] { EXPECT_TRUE(fs::is_regular_file(h.root / "config/dconf/user")); });
  }
}

// The person's own proxy in GSettings' keyfile back end, in the test's folder: an automatic
// proxy with a PAC file, and their company's http proxy.
constexpr const char* kOwnKeyfile =
    "[system/proxy]\n"
    "mode='auto'\n"
    "autoconfig-url='http://wpad.corp.example/wpad.dat'\n"
    "\n"
    "[system/proxy/http]\n"
    "host='proxy.corp.example'\n"
    "port=3128\n";

// Each group of the keyfile back end's file, as GLib reads it.
std::map<std::string, std::map<std::string, std::string>> keyfileGroups(const std::string& path) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const char* name : {"system/proxy", "system/proxy/http", "system/proxy/https",
                           "system/proxy/socks", "system/proxy/ftp"}) {
    auto values = group(path, name);
    if (!values.empty()) out[name] = std::move(values);
  }
  return out;
}

// However the host ends, the person finds their own proxy again: quitting puts it back, and
// after a host that was killed the next host does, before anybody asks.
TEST(ProxySettings, ThePersonsProxyComesBackWhenTheHostQuitsOrDies) {
  REQUIRE_PROXY_SCHEMA();
  // No session bus: a KDE session must never signal the desktop the tests run in.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  enum class End { Terminated, Destroyed, Killed };
  const std::pair<const char*, End> ends[] = {{"SIGTERM", End::Terminated},
                                              {"pelmar/window destroy", End::Destroyed},
                                              {"SIGKILL, then a new host", End::Killed}};
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    HostHarness h;
    const std::string keyfile = h.root / "config/glib-2.0/settings/keyfile";
    const std::string kioslaverc = h.root / "config/kioslaverc";
    const std::string journal = h.root / "state/com.pelmar.e2e/system-proxy.json";
    writeFile(keyfile, kOwnKeyfile);
    writeFile(kioslaverc, kExistingKioslaverc);
    const auto own = keyfileGroups(keyfile);
    const auto ownKde = group(kioslaverc, "Proxy Settings");
    h.extraEnvironment = {{"GSETTINGS_BACKEND", "keyfile"},
                          {"XDG_CONFIG_HOME", h.root / "config"},
                          {"XDG_CURRENT_DESKTOP", "KDE"}};
    h.start();
    {
      auto client = h.connect();
      ASSERT_EQ(h.call(client, kChannel, "enable", {{"port", 7890}})["result"], true);
      ASSERT_EQ(h.call(client, kChannel, "get")["result"]["byThisHost"], true);
      ASSERT_EQ(group(kioslaverc, "Proxy Settings")["ProxyType"], "1");
      ASSERT_TRUE(fs::exists(journal));
      if (end == End::Destroyed) {
        h.call(client, "pelmar/window", "destroy");
        EXPECT_TRUE(h.process().waitUntilExit(std::chrono::seconds(20)));
      }
    }
    if (end == End::Terminated) h.stop();
    if (end == End::Killed) {
      h.process().sendSignal(SIGKILL);
      h.process().waitUntilExit();
      EXPECT_EQ(keyfileGroups(keyfile).at("system/proxy")["mode"], "'manual'") << "left as it was";
      h.start();
    }
    EXPECT_TRUE(eventually([&] { return !fs::exists(journal); }));
    EXPECT_EQ(keyfileGroups(keyfile), own) << readFile(keyfile);
    EXPECT_EQ(group(kioslaverc, "Proxy Settings"), ownKde) << readFile(kioslaverc);
    EXPECT_EQ(group(kioslaverc, "Cache Settings")["CacheDir"], "/home/u/.cache/kio");
  }
}

// The session ends: its bus goes, and the host quits as it would at any other ending, putting
// the person's proxy back.
TEST(ProxySettings, ThePersonsProxyComesBackWhenTheSessionEnds) {
  REQUIRE_PROXY_SCHEMA();
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is needed";
  auto bus = std::make_unique<PrivateSessionBus>();
  HostHarness h;
  const std::string keyfile = h.root / "config/glib-2.0/settings/keyfile";
  writeFile(keyfile, kOwnKeyfile);
  const auto own = keyfileGroups(keyfile);
  h.onDesktop = true;
  h.extraEnvironment = {{"GSETTINGS_BACKEND", "keyfile"},
                        {"XDG_CONFIG_HOME", h.root / "config"},
                        {"XDG_CURRENT_DESKTOP", "GNOME"},
                        {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                        {"DISPLAY", ""},
                        {"WAYLAND_DISPLAY", ""}};
  h.start();
  {
    auto client = h.connect();
    ASSERT_EQ(h.call(client, kChannel, "enable", {{"port", 7890}})["result"], true);
  }
  bus.reset();
  ASSERT_TRUE(h.process().waitUntilExit(std::chrono::seconds(20)));
  EXPECT_EQ(h.process().terminationStatus(), 0);
  EXPECT_EQ(keyfileGroups(keyfile), own) << readFile(keyfile);
}

// The person changes the proxy while the host's is on (here with GNOME's own tool, through
// dconf): the host no longer calls it its own, and quitting leaves it.
TEST(ProxySettings, APersonsChangeWhileTheHostRunsStandsWhenItQuits) {
  REQUIRE_PROXY_SCHEMA();
  if (!dconfInstalled()) GTEST_SKIP() << "dconf is not installed (dconf-gsettings-backend)";
  HostHarness h;
  DconfService dconf(h.root.path());
  ASSERT_TRUE(dconf.serving());
  dconf.serve(h);
  auto gsettings = [&](std::vector<std::string> arguments) {
    platform::LaunchRequest request;
    request.executablePath = "/usr/bin/gsettings";
    request.arguments = std::move(arguments);
    request.environment = h.environment();
    request.standardInput = platform::InputMode::Empty;
    request.standardOutput = platform::OutputMode::Pipe;
    auto launched = dconf.launcher.launch(request);
    if (!launched) return std::string("<cannot run gsettings>");
    auto out = (*launched)->standardOutput()->readToEndOfFile();
    (*launched)->waitUntilExit();
    return out ? *out : std::string("<unreadable>");
  };
  h.start();
  auto client = h.connect();
  ASSERT_EQ(h.call(client, kChannel, "enable", {{"port", 7890}})["result"], true);
  gsettings({"set", kProxySchema, "mode", "auto"});
  EXPECT_EQ(h.call(client, kChannel, "get")["result"]["byThisHost"], false);
  h.stop();
  EXPECT_EQ(gsettings({"get", kProxySchema, "mode"}), "'auto'\n");
  EXPECT_EQ(gsettings({"get", std::string(kProxySchema) + ".http", "port"}), "7890\n");
  EXPECT_FALSE(fs::exists(h.root / "state/com.pelmar.e2e/system-proxy.json"));
}

// What the host cannot change it says: without the schema every method is UNAVAILABLE; a
// setting the back end will not take (the keyfile back end with no folder it can write), or
// takes and then loses (dconf whose service cannot be reached), answers PROXY_FAILED. The host
// serves on after each.
TEST(ProxySettings, RunningHostReportsWhatItCannotChange) {
  REQUIRE_PROXY_SCHEMA();
  TempDir folders;
  fs::create_directories(folders / "no schemas");
  writeFile(folders / "a file", "");
  fs::create_directories(folders / "run");
  fs::permissions(folders / "run", fs::perms::owner_all);
  ScopedEnv schemaDir("GSETTINGS_SCHEMA_DIR", std::nullopt);
  struct Case {
    const char* name;
    platform::Environment environment;
    const char* code;
    const char* message;
  };
  std::vector<Case> cases = {
      {"no schemas",
       {{"XDG_DATA_DIRS", folders / "no schemas"}},
       "UNAVAILABLE",
       "org.gnome.system.proxy"},
      {"a back end that takes nothing",
       {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", folders / "a file"}},
       "PROXY_FAILED",
       "locked"},
  };
  if (dconfInstalled()) {
    cases.push_back({"a back end that loses what it took",
                     {{"GSETTINGS_BACKEND", "dconf"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folders / "no bus"},
                      {"XDG_CONFIG_HOME", folders / "config"},
                      {"XDG_RUNTIME_DIR", folders / "run"}},
                     "PROXY_FAILED",
                     "did not keep"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness h;
    h.extraEnvironment = c.environment;
    h.extraEnvironment["XDG_CURRENT_DESKTOP"] = "GNOME";
    h.start();
    auto client = h.connect();
    const json reply = h.call(client, kChannel, "enable", {{"port", 7890}});
    EXPECT_EQ(reply["error"]["code"], c.code) << reply.dump();
    EXPECT_NE(reply["error"]["message"].get<std::string>().find(c.message), std::string::npos)
        << reply.dump();
    if (std::string(c.code) == "UNAVAILABLE") {
      EXPECT_EQ(h.call(client, kChannel, "disable")["error"]["code"], "UNAVAILABLE");
      EXPECT_EQ(h.call(client, kChannel, "get")["error"]["code"], "UNAVAILABLE");
    }
    EXPECT_EQ(h.call(client, "pelmar/singbox", "isRunning")["result"], false);
  }
}

// --- KDE's settings --------------------------------------------------------------------------

TEST(KdeProxySettings, SessionIsToldByXdgCurrentDesktop) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"KDE", true},           {"kde", true},    {"X-Generic:KDE", true},
      {"KDE:", true},          {"GNOME", false}, {"KDEX", false},
      {"ubuntu:GNOME", false}, {"", false},      {std::nullopt, false}};
  for (const auto& [desktop, kde] : cases) {
    platform::Environment environment{{"HOME", "/root"}};
    if (desktop) environment["XDG_CURRENT_DESKTOP"] = *desktop;
    EXPECT_EQ(plugins::proxy::isKdeSession(environment), kde) << desktop.value_or("(unset)");
  }
}

// [Proxy Settings] of kExistingKioslaverc after enabling 127.0.0.1:7890 with `noProxyFor`.
std::map<std::string, std::string> manualAt7890(const std::string& noProxyFor) {
  return {{"AuthMode", "0"},
          {"ProxyType", "1"},
          {"httpProxy", "http://127.0.0.1 7890"},
          {"httpsProxy", "http://127.0.0.1 7890"},
          {"socksProxy", "socks://127.0.0.1 7890"},
          {"NoProxyFor", noProxyFor}};
}

// Without kwriteconfig, through GLib's key-file parser: every other group, key and comment
// stays, the file keeps its mode, and running KDE programs hear that it changed.
TEST(KdeProxySettings, KeyFileKeepsEverythingElseAndKdeIsTold) {
  REQUIRE_PROXY_SCHEMA();
  ProxyBench bench("KDE", /*withBus=*/true);
  KioSchedulerListener listener(bench.bus->address());
  fs::create_directories(bench.root / "config");
  writeFile(bench.kioslaverc(), kExistingKioslaverc, 0640);

  EXPECT_TRUE(repliedValue(
      bench.call("enable",
                 ValueMap{{"port", 7890}, {"bypass", ValueList{"localhost", "*.local", "-odd"}}}),
      true));
  EXPECT_EQ(group(bench.kioslaverc(), "Proxy Settings"), manualAt7890("localhost,*.local,-odd"));
  const std::string written = readFile(bench.kioslaverc());
  EXPECT_TRUE(written.starts_with("# written by hand\n")) << written;
  EXPECT_NE(written.find("[$Version]\nupdate_info=kioslave.upd:kioslave-5.0\n"), std::string::npos);
  EXPECT_NE(written.find("[Cache Settings]\nCacheDir=/home/u/.cache/kio\n"), std::string::npos);
  EXPECT_EQ(fileMode(bench.kioslaverc()), 0640u);
  EXPECT_EQ(listener.settled(), std::vector<std::string>{"('',)"});

  // Off: the person's whole group comes back, line for line. An IPv6 proxy takes brackets;
  // without a bypass list KDE's own stays.
  EXPECT_TRUE(repliedValue(bench.call("disable"), true));
  const std::string own = kExistingKioslaverc;
  const std::string restored = readFile(bench.kioslaverc());
  EXPECT_EQ(restored.substr(restored.find("[Proxy Settings]")),
            own.substr(own.find("[Proxy Settings]")));
  EXPECT_TRUE(repliedValue(bench.call("enable", ValueMap{{"port", 1080}, {"host", "::1"}}), true));
  auto settings = group(bench.kioslaverc(), "Proxy Settings");
  EXPECT_EQ(settings["ProxyType"], "1");
  EXPECT_EQ(settings["socksProxy"], "socks://[::1] 1080");
  EXPECT_EQ(settings["NoProxyFor"], "old.example");
  EXPECT_EQ(group(bench.kioslaverc(), "Cache Settings")["CacheDir"], "/home/u/.cache/kio");
  EXPECT_EQ(listener.settled().size(), 3u);
}

// A settings file that GLib cannot read in full, or that is no regular file, is never
// rewritten: the change answers PROXY_FAILED and the file stays byte for byte, and nobody is
// told of a change. A missing folder is made.
TEST(KdeProxySettings, FilesItCannotReadWhollyAreLeftAlone) {
  REQUIRE_PROXY_SCHEMA();
  const std::string kdeOnly = "[General]\nTerminal[$e]=$HOME/bin/term\n[Proxy Settings]\nA=1\n";
  const std::string nested = "[Proxy Settings][Extra]\nA=1\n";
  for (const std::string& contents : {kdeOnly, nested, std::string("\xff\xfe[x]\n")}) {
    SCOPED_TRACE(contents);
    ProxyBench bench("KDE", /*withBus=*/true);
    KioSchedulerListener listener(bench.bus->address());
    fs::create_directories(bench.root / "config");
    writeFile(bench.kioslaverc(), contents);
    EXPECT_TRUE(repliedErrorCode(bench.call("enable", ValueMap{{"port", 7890}}), "PROXY_FAILED"));
    EXPECT_EQ(readFile(bench.kioslaverc()), contents);
    EXPECT_EQ(listener.settled(), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a FIFO");
    ProxyBench bench("KDE");
    fs::create_directories(bench.root / "config");
    ASSERT_EQ(::mkfifo(bench.kioslaverc().c_str(), 0600), 0);
    EXPECT_TRUE(repliedErrorCode(bench.call("disable"), "PROXY_FAILED"));
    EXPECT_EQ(fs::status(bench.kioslaverc()).type(), fs::file_type::fifo);
  }
  {
    SCOPED_TRACE("no configuration folder yet");
    ProxyBench bench("KDE");
    EXPECT_TRUE(repliedValue(bench.call("disable"), true));
    EXPECT_EQ(group(bench.kioslaverc(), "Proxy Settings"),
              (std::map<std::string, std::string>{{"ProxyType", "0"}}));
  }
}

// A stand-in kwriteconfig6 on the PATH that records its arguments, one run per line, each
// argument ended by '|'; it exits with `status`.
void writeRecordingTool(const std::string& path, const std::string& record, int status) {
  writeFile(path,
            "#!/bin/sh\n"
            "for argument in \"$@\"; do printf '%s|' \"$argument\"; done >> '" +
                record + "'\necho >> '" + record + "'\nexit " + std::to_string(status) + "\n",
            0755);
}

TEST(KdeProxySettings, WritesThroughKwriteconfigWhenInstalled) {
  REQUIRE_PROXY_SCHEMA();
  ProxyBench bench("KDE", /*withBus=*/true);
  KioSchedulerListener listener(bench.bus->address());
  const std::string record = bench.root / "record";
  // Later on the PATH than a kwriteconfig5, which it still goes before.
  fs::create_directories(bench.root / "first");
  writeRecordingTool(bench.root / "first/kwriteconfig5", bench.root / "wrong", 0);
  writeRecordingTool(bench.root / "tools/kwriteconfig6", record, 0);
  ScopedEnv path("PATH", "relative:" + bench.root / "first" + ":" + bench.root / "tools");

  EXPECT_TRUE(repliedValue(
      bench.call("enable",
                 ValueMap{{"port", 7890}, {"host", "proxy.lan"}, {"bypass", ValueList{"-x"}}}),
      true));
  const std::string file = "--file|" + bench.kioslaverc() + "|--group|Proxy Settings|--key|";
  EXPECT_EQ(readFile(record), file + "ProxyType|--|1|\n" +                            //
                                  file + "httpProxy|--|http://proxy.lan 7890|\n" +    //
                                  file + "httpsProxy|--|http://proxy.lan 7890|\n" +   //
                                  file + "socksProxy|--|socks://proxy.lan 7890|\n" +  //
                                  file + "NoProxyFor|--|-x|\n");
  EXPECT_FALSE(fs::exists(bench.root / "wrong"));
  EXPECT_FALSE(fs::exists(bench.kioslaverc())) << "the tool writes it";
  EXPECT_EQ(listener.settled().size(), 1u);

  // A tool that fails: PROXY_FAILED, and nobody is told.
  writeRecordingTool(bench.root / "tools/kwriteconfig6", record, 3);
  EXPECT_TRUE(repliedErrorCode(bench.call("enable", ValueMap{{"port", 1080}}), "PROXY_FAILED",
                               "exit status 3"));
  EXPECT_EQ(listener.settled().size(), 1u);
}

// KDE's own tool, where the machine has it: what it writes is what KDE programs read, and it
// keeps the other groups.
TEST(KdeProxySettings, RealKwriteconfigWritesTheSettings) {
  REQUIRE_PROXY_SCHEMA();
  std::string folder;
  for (const char* tool : {"/usr/bin/kwriteconfig6", "/usr/bin/kwriteconfig5"}) {
    if (fs::exists(tool)) folder = fs::path(tool).parent_path();
  }
  if (folder.empty()) GTEST_SKIP() << "no kwriteconfig6 or kwriteconfig5 in /usr/bin";
  ProxyBench bench("KDE");
  ScopedEnv path("PATH", folder);
  fs::create_directories(bench.root / "config");
  writeFile(bench.kioslaverc(), kExistingKioslaverc);
  writeFile(bench.root / "own", kExistingKioslaverc);

  EXPECT_TRUE(repliedValue(
      bench.call("enable", ValueMap{{"port", 7890}, {"bypass", ValueList{"localhost", "::1"}}}),
      true));
  EXPECT_EQ(group(bench.kioslaverc(), "Proxy Settings"), manualAt7890("localhost,::1"));
  EXPECT_EQ(group(bench.kioslaverc(), "Cache Settings")["CacheDir"], "/home/u/.cache/kio");
  const auto own = group(bench.root / "own", "Proxy Settings");
  EXPECT_TRUE(repliedValue(bench.call("disable"), true));
  EXPECT_EQ(group(bench.kioslaverc(), "Proxy Settings"), own);
}

// --- a change that waits ---------------------------------------------------------------------

// A KDE tool that takes its time holds neither the host nor another client: the other
// client's call is answered while the change still waits, and the change answers once the tool
// is done.
TEST(ProxySettings, AnotherClientIsServedWhileAChangeWaits) {
  REQUIRE_PROXY_SCHEMA();
  HostHarness h;
  const std::string started = h.root / "started";
  const std::string release = h.root / "release";
  fs::create_directories(h.root / "tools");
  writeFile(h.root / "tools/kwriteconfig6",
            "#!/bin/sh\necho >> '" + started + "'\nwhile [ ! -e '" + release +
                "' ]; do /bin/sleep 0.02; done\n",
            0755);
  // No session bus: the test must not signal the desktop it runs in.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  h.extraEnvironment = {{"GSETTINGS_BACKEND", "memory"},
                        {"XDG_CURRENT_DESKTOP", "KDE"},
                        {"XDG_CONFIG_HOME", h.root / "config"},
                        {"PATH", h.root / "tools"}};
  h.start();

  auto changing = h.connect();
  ASSERT_TRUE(changing.send(
      {{"id", 1}, {"channel", kChannel}, {"method", "enable"}, {"args", {{"port", 7890}}}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));

  auto other = h.connect();
  EXPECT_EQ(h.call(other, "pelmar/singbox", "isRunning", nullptr, 2),
            json({{"id", 2}, {"result", false}}));
  auto early = changing.nextFrame(std::chrono::milliseconds(0));
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, std::nullopt) << "the change answered before its tool was done";

  writeFile(release, "");
  auto answer = changing.nextFrame(std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ(**answer, json({{"id", 1}, {"result", true}}));
}

}  // namespace
}  // namespace pelmar::testing
