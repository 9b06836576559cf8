// The screen information plugin, in process.

#include <gtest/gtest.h>

#include "screen_info/screen_info_plugin.h"
#include "support/plugin_bench.h"

namespace pelmar::testing {
namespace {

using platform::ValueList;

// Registers the plugin on a bench, then calls it by channel and method name: the list of screens
// is empty, while the primary screen is answered as not implemented.
TEST(PluginScreenInfo, TheHeadlessHostHasNoScreens) {
  PluginBench bench;
  plugins::ScreenInfoPlugin::registerWithRegistrar(bench.registrar());
  EXPECT_TRUE(repliedValue(bench.call("pelmar/screen", "getScreens"), ValueList{}));
  EXPECT_TRUE(notImplemented(bench.call("pelmar/screen", "getPrimaryScreen")));
}

}  // namespace
}  // namespace pelmar::testing
