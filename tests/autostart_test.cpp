// The autostart plugin: the entry in $XDG_CONFIG_HOME/autostart that starts the host in the
// background at login, in process over an in-process messenger, with the user's folders in a
// temporary folder.

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/linux_services.h"
#include "autostart/autostart_plugin.h"
#include "os/directory_bundle.h"
#include "platform/engine_view_controller.h"
#include "platform/in_process_messenger.h"
#include "support/reply_matchers.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using platform::ReplyValue;
using platform::Value;
using platform::ValueMap;

constexpr const char* kChannel = "pelmar/autostart";
constexpr const char* kValidator = "/usr/bin/desktop-file-validate";

// The plugin on real services around an in-process messenger, with XDG_CONFIG_HOME in a
// temporary folder and a host executable whose path needs every kind of quoting an Exec line
// has. The plugin reads the environment as it registers: a test may change it before.
struct AutostartBench {
  explicit AutostartBench(std::optional<std::string> identifier = "com.pelmar.bench",
                          Value info = ValueMap{{"name", "Pelmar 测试"}})
      : configHome(root / "config"),
        executable(root / "bin $HOME \"q\" 'a' `b` \\c \\\"d 100% (x)" + "/pelmar"),
        entryPath(configHome + "/autostart/" + identifier.value_or("") + ".desktop"),
        xdgConfigHome("XDG_CONFIG_HOME", configHome),
        host(platform::os::DirectoryBundle(root / "Pelmar.app", std::nullopt, std::move(identifier),
                                           std::move(info))),
        view(std::make_shared<platform::EngineViewController>(messenger, host.services())) {}

  void registerPlugin(std::optional<std::string> executablePath) {
    plugins::AutostartPlugin::registerWithRegistrar(view->registrarForPlugin("AutostartPlugin"),
                                                    std::move(executablePath));
  }
  void registerPlugin() { registerPlugin(executable); }

  // The plugin answers before its handler returns.
  ReplyValue call(const std::string& method, Value arguments = {}) {
    std::optional<ReplyValue> answer;
    messenger.deliver(kChannel, {method, std::move(arguments)},
                      platform::ChannelReply([&](ReplyValue value) { answer = std::move(value); }));
    if (!answer) return platform::ChannelError{"TEST_NO_REPLY", method, std::nullopt};
    return *answer;
  }

  TempDir root;
  std::string configHome;
  std::string executable;
  std::string entryPath;
  ScopedEnv xdgConfigHome;
  app::LinuxServices host;
  platform::InProcessMessenger messenger;
  std::shared_ptr<platform::EngineViewController> view;
};

// A string key of the entry's [Desktop Entry], as desktops read it; nothing when it is missing.
std::optional<std::string> entryKey(const std::string& path, const char* key) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::string> value;
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* text = g_key_file_get_string(file, "Desktop Entry", key, nullptr)) {
      value = text;
      g_free(text);
    }
  }
  g_key_file_free(file);
  return value;
}

// The program and arguments an Exec line without field codes starts, as GLib's launcher makes
// them: split as the shell would, then "%%" read as "%". Empty when it cannot be read so.
std::vector<std::string> execArguments(const std::string& exec) {
  gchar** argv = nullptr;
  std::vector<std::string> out;
  if (!g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) return out;
  bool fieldCode = false;
  for (gchar** argument = argv; *argument != nullptr; ++argument) {
    std::string& text = out.emplace_back();
    for (const char* c = *argument; *c != '\0'; ++c) {
      if (*c == '%' && *++c != '%') fieldCode = true;  // or a lone '%'
      if (*c == '\0') break;
      text += *c;
    }
  }
  g_strfreev(argv);
  return fieldCode ? std::vector<std::string>() : out;
}

TEST(PluginAutostart, EnableWritesAnEntryThatStartsTheHostInTheBackground) {
  AutostartBench bench;
  bench.registerPlugin();
  ASSERT_TRUE(repliedValue(bench.call("enable"), true));

  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(bench.entryPath)));
  EXPECT_EQ(fileMode(bench.entryPath), 0644u);
  EXPECT_EQ(entryKey(bench.entryPath, "Type"), "Application");
  EXPECT_EQ(entryKey(bench.entryPath, "Name"), "Pelmar 测试");
  EXPECT_EQ(entryKey(bench.entryPath, "Icon"), "com.pelmar.bench");
  EXPECT_EQ(entryKey(bench.entryPath, "Terminal"), "false");
  EXPECT_EQ(entryKey(bench.entryPath, "X-GNOME-Autostart-enabled"), "true");
  const auto exec = entryKey(bench.entryPath, "Exec");
  ASSERT_TRUE(exec);
  EXPECT_EQ(execArguments(*exec), (std::vector<std::string>{bench.executable, "--background"}))
      << *exec;

  // A plain path stays unquoted; a bundle without a name is Pelmar.
  AutostartBench plain(std::nullopt, ValueMap{});
  plain.registerPlugin("/usr/bin/pelmar");
  ASSERT_TRUE(repliedValue(plain.call("enable"), true));
  const std::string entry = plain.configHome + "/autostart/com.pelmar.client.desktop";
  EXPECT_EQ(entryKey(entry, "Exec"), "/usr/bin/pelmar --background");
  EXPECT_EQ(entryKey(entry, "Name"), "Pelmar");
  EXPECT_EQ(entryKey(entry, "Icon"), "com.pelmar.client");
}

TEST(PluginAutostart, TheEntryPassesDesktopFileValidate) {
  if (!fs::exists(kValidator)) GTEST_SKIP() << kValidator << " is not installed";
  AutostartBench bench;
  bench.registerPlugin();
  ASSERT_TRUE(repliedValue(bench.call("enable"), true));
  const auto ran = platform::runTool(bench.host.processes, kValidator, {bench.entryPath}, true);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 0) << ran->output << readFile(bench.entryPath);
}

TEST(PluginAutostart, IsEnabledFollowsEnableDisableAndASwitchedOffEntry) {
  AutostartBench bench;
  bench.registerPlugin();
  EXPECT_TRUE(repliedValue(bench.call("isEnabled"), false));
  EXPECT_TRUE(repliedValue(bench.call("disable"), true));  // nothing there is fine
  EXPECT_TRUE(repliedValue(bench.call("enable"), true));
  EXPECT_TRUE(repliedValue(bench.call("isEnabled"), true));
  EXPECT_TRUE(repliedValue(bench.call("enable"), true));  // again: the same entry
  EXPECT_TRUE(repliedValue(bench.call("isEnabled"), true));
  EXPECT_TRUE(repliedValue(bench.call("disable"), true));
  EXPECT_FALSE(fs::exists(fs::symlink_status(bench.entryPath)));
  EXPECT_TRUE(repliedValue(bench.call("isEnabled"), false));

  // Entries the person or another program left there, as desktops read them.
  const std::string head = "[Desktop Entry]\nType=Application\nName=P\nExec=pelmar\n";
  const std::pair<std::string, bool> cases[] = {
      {head, true},
      {head + "Hidden=true\n", false},
      {head + "Hidden=false\n", true},
      {head + "Hidden=yes\n", true},  // no boolean: hides nothing
      {head + "X-GNOME-Autostart-enabled=false\n", false},
      {head + "X-GNOME-Autostart-enabled=true\n", true},
      {head + "X-GNOME-Autostart-enabled=no\n", false},  // no boolean: switched off
      {head + "X-GNOME-Autostart-enabled=true\nHidden=true\n", false},
      {head + "[Desktop Action quit]\nName=Q\nHidden=true\n", true},
      {"[Other]\nName=P\n", false},
      {"not a desktop entry\n", false},
      {"", false},
  };
  fs::create_directories(bench.configHome + "/autostart");
  for (const auto& [text, enabled] : cases) {
    SCOPED_TRACE(text);
    writeFile(bench.entryPath, text);
    EXPECT_TRUE(repliedValue(bench.call("isEnabled"), enabled));
  }
  // Not a file a desktop reads.
  fs::remove(bench.entryPath);
  fs::create_directory(bench.entryPath);
  EXPECT_TRUE(repliedValue(bench.call("isEnabled"), false));
}

TEST(PluginAutostart, ALinkAtTheEntryIsReplacedNotFollowed) {
  AutostartBench bench;
  bench.registerPlugin();
  const std::string elsewhere = bench.root / "elsewhere.desktop";
  const std::string precious = "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n";
  writeFile(elsewhere, precious);
  fs::create_directories(bench.configHome + "/autostart");
  fs::create_symlink(elsewhere, bench.entryPath);
  EXPECT_TRUE(repliedValue(bench.call("isEnabled"), true));  // read through, as desktops do

  ASSERT_TRUE(repliedValue(bench.call("enable"), true));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bench.entryPath)));
  EXPECT_EQ(entryKey(bench.entryPath, "Icon"), "com.pelmar.bench");
  EXPECT_EQ(readFile(elsewhere), precious);

  // disable removes a link, not what it leads to.
  fs::remove(bench.entryPath);
  fs::create_symlink(elsewhere, bench.entryPath);
  EXPECT_TRUE(repliedValue(bench.call("disable"), true));
  EXPECT_FALSE(fs::exists(fs::symlink_status(bench.entryPath)));
  EXPECT_EQ(readFile(elsewhere), precious);
}

TEST(PluginAutostart, WithoutAnAbsoluteFolderEveryMethodFails) {
  struct Case {
    std::optional<std::string> xdgConfigHome;
    std::optional<std::string> home;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"relative/config", std::nullopt},
      {"", "relative/home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdgConfigHome.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    AutostartBench bench;
    ScopedEnv config("XDG_CONFIG_HOME", c.xdgConfigHome);
    ScopedEnv home("HOME", c.home);
    bench.registerPlugin();
    for (const char* method : {"isEnabled", "enable", "disable"}) {
      EXPECT_TRUE(repliedErrorCode(bench.call(method), "AUTOSTART_FAILED", "XDG_CONFIG_HOME"));
    }
  }

  // A relative XDG_CONFIG_HOME is ignored for HOME's .config.
  AutostartBench bench;
  ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
  ScopedEnv home("HOME", bench.root / "home");
  bench.registerPlugin();
  EXPECT_TRUE(repliedValue(bench.call("enable"), true));
  EXPECT_TRUE(fs::is_regular_file(bench.root / "home/.config/autostart/com.pelmar.bench.desktop"));
}

TEST(PluginAutostart, FailuresAndRefusalsAnswerErrors) {
  {
    // The autostart folder cannot be made: a file is in its place.
    AutostartBench bench;
    writeFile(bench.configHome, "a file, not a folder");
    bench.registerPlugin();
    EXPECT_TRUE(repliedErrorCode(bench.call("enable"), "AUTOSTART_FAILED"));
  }
  {
    // Without the host's own path nothing can be written; the rest still works.
    AutostartBench bench;
    bench.registerPlugin(std::nullopt);
    EXPECT_TRUE(repliedErrorCode(bench.call("enable"), "AUTOSTART_FAILED"));
    EXPECT_TRUE(repliedValue(bench.call("isEnabled"), false));
    EXPECT_TRUE(repliedValue(bench.call("disable"), true));
  }
  for (const char* identifier : {"..", ".hidden", "com/pelmar", "com.pelmar client", ""}) {
    SCOPED_TRACE(identifier);
    AutostartBench bench(identifier);
    bench.registerPlugin();
    EXPECT_TRUE(repliedErrorCode(bench.call("enable"), "AUTOSTART_FAILED", "identifier"));
    EXPECT_FALSE(fs::exists(bench.configHome + "/autostart"));
  }
  // Arguments are ignored; other methods are not implemented.
  AutostartBench bench;
  bench.registerPlugin();
  EXPECT_TRUE(repliedValue(bench.call("enable", ValueMap{{"enabled", false}}), true));
  EXPECT_TRUE(repliedValue(bench.call("isEnabled", Value("x")), true));
  EXPECT_TRUE(notImplemented(bench.call("toggle")));
}

}  // namespace
}  // namespace pelmar::testing
