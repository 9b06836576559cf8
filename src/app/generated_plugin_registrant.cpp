#include "app/generated_plugin_registrant.h"

#include "window_manager/window_manager_plugin.h"

namespace pelmar::app {

void RegisterGeneratedPlugins(platform::HostPluginRegistry& registry) {
  plugins::WindowManagerPlugin::registerWithRegistrar(
      registry.registrarForPlugin("WindowManagerPlugin"));
}

}  // namespace pelmar::app
