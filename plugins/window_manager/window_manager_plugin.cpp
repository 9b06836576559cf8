#include "window_manager/window_manager_plugin.h"
#include "platform/application.h"

#include <memory>

namespace pelmar::plugins {

namespace {

using platform::ChannelCall;
using platform::ChannelError;
using platform::ChannelReply;
using platform::Value;

void handle(platform::PluginRegistrar& registrar, const ChannelCall& call,
            const ChannelReply& reply) {
  const std::string& method = call.method;
  if (method == "destroy") {
    registrar.application().terminate();
    return reply(Value());
  }
  if (method != "show" && method != "focus" && method != "hide" && method != "close" &&
      method != "isVisible") {
    return reply(platform::ChannelNotImplemented{});
  }
  std::shared_ptr<platform::Window> window = registrar.viewWindow();
  if (!window)
    return reply(ChannelError{"NO_WINDOW", "the interface is in no window", std::nullopt});
  if (method == "isVisible") return reply(Value(window->isVisible()));
  if (method == "hide") {
    window->orderOut();
  } else if (method == "close") {
    window->performClose();
  } else {
    window->makeKeyAndOrderFront();
  }
  reply(Value());
}

}  // namespace

void WindowManagerPlugin::registerWithRegistrar(
    std::shared_ptr<platform::PluginRegistrar> registrar) {
  platform::EngineMessenger& messenger = registrar->messenger();
  messenger.setMethodCallHandler(
      kWindowChannelName,
      [registrar = std::move(registrar)](const ChannelCall& call, ChannelReply reply) {
        handle(*registrar, call, reply);
      });
}

}  // namespace pelmar::plugins
