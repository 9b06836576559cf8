#include "screen_info/screen_info_plugin.h"

namespace pelmar::plugins {

void ScreenInfoPlugin::registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar) {
  registrar->messenger().setMethodCallHandler(
      kScreenInfoChannelName, [](const platform::ChannelCall& call, platform::ChannelReply reply) {
        if (call.method != "getScreens") return reply(platform::ChannelNotImplemented{});
        // The headless host draws on no display, so it knows no screens.
        reply(platform::Value(platform::ValueList{}));
      });
}

}  // namespace pelmar::plugins
