// What the plugin tests share: real services around an in-process messenger, and reading a
// reply or pelmarctl's output.

#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "app/linux_services.h"
#include "os/directory_bundle.h"
#include "platform/engine_view_controller.h"
#include "platform/in_process_messenger.h"
#include "support/reply_matchers.h"
#include "support/test_support.h"

namespace pelmar::testing {

// Real services around an in-process messenger, with a data home of its own; each test
// registers the plugins it needs.
struct PluginBench {
  explicit PluginBench(std::optional<std::string> identifier = "com.pelmar.bench",
                       platform::Value info = platform::ValueMap{})
      : dataHome(root / "data"),
        xdgDataHome("XDG_DATA_HOME", dataHome),
        host(platform::os::DirectoryBundle(root / "Pelmar.app", std::nullopt, std::move(identifier),
                                           std::move(info))),
        view(std::make_shared<platform::EngineViewController>(messenger, host.services())) {}

  std::shared_ptr<platform::PluginRegistrar> registrar() {
    return view->registrarForPlugin("TestPlugin");
  }

  // Every plugin here answers before its handler returns.
  platform::ReplyValue call(const std::string& channel, const std::string& method,
                            platform::Value arguments = {}) {
    std::optional<platform::ReplyValue> answer;
    messenger.deliver(
        channel, {method, std::move(arguments)},
        platform::ChannelReply([&](platform::ReplyValue value) { answer = std::move(value); }));
    if (!answer)
      return platform::ChannelError{"TEST_NO_REPLY", channel + " " + method, std::nullopt};
    return *answer;
  }

  TempDir root;
  std::string dataHome;
  ScopedEnv xdgDataHome;
  app::LinuxServices host;
  platform::os::HeadlessApplication& application = host.application;
  platform::os::PosixProcessLauncher& processes = host.processes;
  platform::InProcessMessenger messenger;
  std::shared_ptr<platform::EngineViewController> view;
};

inline nlohmann::json parsedOutput(const std::pair<int, std::string>& ran) {
  return nlohmann::json::parse(ran.second, nullptr, /*allow_exceptions=*/false);
}

}  // namespace pelmar::testing
