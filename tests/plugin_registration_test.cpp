// The plugin registrant: one registrar per plugin, asked for in the order of the registrar keys,
// and each plugin's channel installed on the registrar that plugin was given.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "app/generated_plugin_registrant.h"
#include "app/linux_services.h"
#include "desktop/in_memory_status_bar.h"
#include "os/cairo_graphics.h"
#include "os/directory_bundle.h"
#include "os/headless_application.h"
#include "os/posix_file_manager.h"
#include "os/posix_process.h"
#include "platform/engine_view_controller.h"
#include "platform/in_process_messenger.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

using platform::ChannelReply;
using platform::MethodCallHandler;
using platform::Value;

// An in-process messenger that also remembers which channels were installed on it.
class RecordingMessenger final : public platform::EngineMessenger {
 public:
  void setMethodCallHandler(const std::string& channel, MethodCallHandler handler) override {
    if (handler) channels.push_back(channel);
    inner.setMethodCallHandler(channel, std::move(handler));
  }
  void invokeMethod(const std::string& channel, const std::string& method,
                    const Value& arguments) override {
    inner.invokeMethod(channel, method, arguments);
  }

  platform::InProcessMessenger inner;
  std::vector<std::string> channels;
};

// Hands every key a registrar of its own, over a messenger of its own.
class RecordingRegistry final : public platform::HostPluginRegistry {
 public:
  explicit RecordingRegistry(const platform::HostServices& services) : services_(services) {}

  std::shared_ptr<platform::PluginRegistrar> registrarForPlugin(const std::string& key) override {
    keys.push_back(key);
    RecordingMessenger& messenger = messengers.emplace_back();
    views_.push_back(std::make_shared<platform::EngineViewController>(messenger, services_));
    return views_.back()->registrarForPlugin(key);
  }

  std::vector<std::string> keys;
  std::deque<RecordingMessenger> messengers;  // a deque keeps their addresses

 private:
  platform::HostServices services_;
  std::vector<std::shared_ptr<platform::EngineViewController>> views_;
};

TEST(PluginRegistration, OneRegistrarPerPluginInKeyOrder) {
  TempDir root;
  ScopedEnv dataHome("XDG_DATA_HOME", root / "data");
  app::LinuxServices host(
      platform::os::DirectoryBundle(root / "Pelmar.app", std::nullopt, "com.pelmar.test"));
  RecordingRegistry registry(host.services());

  app::RegisterGeneratedPlugins(registry);

  // The tray's channel is the tray plugin's own business: it only has to install one.
  const std::pair<std::string, std::optional<std::string>> expected[] = {
      {"AutostartPlugin", "pelmar/autostart"},
      {"PackageInfoPlugin", "pelmar/package_info"},
      {"ProxySettingsPlugin", "pelmar/system_proxy"},
      {"ScreenInfoPlugin", "pelmar/screen"},
      {"SharedPreferencesPlugin", "pelmar/preferences"},
      {"TrayPlugin", std::nullopt},
      {"UrlOpenerPlugin", "pelmar/url_opener"},
      {"WebViewPlugin", "pelmar/web_view"},
      {"WindowManagerPlugin", "pelmar/window"},
  };
  std::vector<std::string> expectedKeys;
  for (const auto& [key, channel] : expected) expectedKeys.push_back(key);
  EXPECT_EQ(registry.keys, expectedKeys);

  // Looked up by key, so that one missing plugin does not hide how the others were registered.
  for (const auto& [key, channel] : expected) {
    SCOPED_TRACE(key);
    const auto asked = std::ranges::find(registry.keys, key);
    if (asked == registry.keys.end()) {
      ADD_FAILURE() << "no registrar was asked for";
      continue;
    }
    EXPECT_EQ(std::ranges::count(registry.keys, key), 1);
    const std::vector<std::string>& installed =
        registry.messengers[std::distance(registry.keys.begin(), asked)].channels;
    if (channel) {
      EXPECT_EQ(installed, std::vector<std::string>{*channel});
    } else {
      EXPECT_FALSE(installed.empty());
    }
  }

  // The registrar given to a plugin serves that plugin's channel.
  std::optional<platform::ReplyValue> answer;
  const auto packageInfo = std::ranges::find(registry.keys, "PackageInfoPlugin");
  ASSERT_NE(packageInfo, registry.keys.end());
  registry.messengers[std::distance(registry.keys.begin(), packageInfo)].inner.deliver(
      "pelmar/package_info", {"getAll", Value()},
      ChannelReply([&](platform::ReplyValue value) { answer = std::move(value); }));
  ASSERT_TRUE(answer);
  const auto* info = std::get_if<Value>(&*answer);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->stringAt("packageName") ? *info->stringAt("packageName") : "", "com.pelmar.test");
}

}  // namespace
}  // namespace pelmar::testing
