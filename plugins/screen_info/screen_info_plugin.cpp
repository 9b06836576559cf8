/*
 * Answers "getScreens" by turning each monitor the platform layer lists into a map of plain
 * values, asked for anew on every call and kept in that layer's order.
 */
#include "screen_info/screen_info_plugin.h"

#include "platform/screens.h"

namespace pelmar::plugins {

namespace {

// The parameter is a reference to exactly four numbers, so an array of another length does not
// compile.
platform::Value rectangle(const int (&numbers)[4]) {
  return platform::Value(platform::ValueList{numbers[0], numbers[1], numbers[2], numbers[3]});
}

}  // namespace

void ScreenInfoPlugin::registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar) {
  // The handler holds this reference after registration returns, so the screens object has to
  // outlive the handler.
  platform::Screens& screens = registrar->screens();
  registrar->messenger().setMethodCallHandler(
      kScreenInfoChannelName,
      [&screens](const platform::ChannelCall& call, platform::ChannelReply reply) {
        if (call.method != "getScreens") return reply(platform::ChannelNotImplemented{});
        platform::ValueList list;
        for (const platform::Screen& screen : screens.screens()) {
          list.emplace_back(platform::ValueMap{
              {"name", screen.name},
              {"frame", rectangle(screen.frame)},
              {"visibleFrame", rectangle(screen.visibleFrame)},
              {"scaleFactor", platform::Float{screen.scaleFactor}},
              {"primary", screen.primary},
          });
        }
        reply(platform::Value(std::move(list)));
      });
}

}  // namespace pelmar::plugins
