#include "web_view/web_view_plugin.h"

namespace pelmar::plugins {

void WebViewPlugin::registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar) {
  registrar->messenger().setMethodCallHandler(
      kWebViewChannelName, [](const platform::ChannelCall&, platform::ChannelReply reply) {
        reply(platform::ChannelError{"UNAVAILABLE",
                                     "the headless host has no web engine to show web content",
                                     std::nullopt});
      });
}

}  // namespace pelmar::plugins
