#pragma once

#include "platform/plugin_registrar.h"

namespace pelmar::app {

// Registers the interface's plugins with the registry, one registrar per plugin, in the order
// of their registrar keys.
void RegisterGeneratedPlugins(platform::HostPluginRegistry& registry);

}  // namespace pelmar::app
