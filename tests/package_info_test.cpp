// The package information plugin, in process: what the bundle says of the application.

#include <gtest/gtest.h>

#include "package_info/package_info_plugin.h"
#include "support/plugin_bench.h"

namespace pelmar::testing {
namespace {

using platform::Value;
using platform::ValueMap;

// Each case gets a bench of its own, built from a bundle identifier and an info value, so nothing
// registered for one case can answer for the next.
TEST(PluginPackageInfo, ReadsTheBundle) {
  struct Case {
    std::optional<std::string> identifier;
    Value info;
    Value expected;
  };
  // In the second case the missing identifier falls back to "com.pelmar.client" and the integer
  // build 42 becomes the string "42", while the boolean version gives "", just as the absent name
  // does.
  const Case cases[] = {
      {"com.example.app", ValueMap{{"name", "Example"}, {"version", "1.2.3"}, {"build", "7"}},
       ValueMap{{"appName", "Example"},
                {"packageName", "com.example.app"},
                {"version", "1.2.3"},
                {"buildNumber", "7"}}},
      {std::nullopt, ValueMap{{"build", 42}, {"version", true}},
       ValueMap{{"appName", ""},
                {"packageName", "com.pelmar.client"},
                {"version", ""},
                {"buildNumber", "42"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.expected));
    PluginBench bench(c.identifier, c.info);
    plugins::PackageInfoPlugin::registerWithRegistrar(bench.registrar());
    EXPECT_TRUE(repliedValue(bench.call("pelmar/package_info", "getAll"), c.expected));
    // "get" is a prefix of "getAll", so this fails if method names are matched loosely.
    EXPECT_TRUE(notImplemented(bench.call("pelmar/package_info", "get")));
  }
}

}  // namespace
}  // namespace pelmar::testing
