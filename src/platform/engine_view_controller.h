#pragma once

#include <memory>
#include <string>

#include "platform/host_services.h"
#include "platform/plugin_registrar.h"

namespace pelmar::platform {

// The view controller of our UI host: its engine is the messenger that the transport (the
// socket server in the running host, a test's hand elsewhere) feeds, and it hands each plugin a
// registrar bound to that messenger and to the application.
class EngineViewController final : public HostViewController,
                                   public std::enable_shared_from_this<EngineViewController> {
 public:
  EngineViewController(EngineMessenger& messenger, const HostServices& services)
      : messenger_(messenger), services_(services) {}

  EngineMessenger& engineMessenger() override { return messenger_; }
  std::shared_ptr<PluginRegistrar> registrarForPlugin(const std::string& pluginKey) override;

 private:
  EngineMessenger& messenger_;
  HostServices services_;
};

}  // namespace pelmar::platform
