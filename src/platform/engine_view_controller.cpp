/*
 * Gives each plugin a registrar that passes on the messenger and host services the controller was
 * built with. The registrar holds the controller weakly, so a plugin keeping its registrar does
 * not keep the view alive. The messenger and the services are plain references and must outlive
 * both.
 */
#include "platform/engine_view_controller.h"

#include "platform/application.h"

namespace pelmar::platform {

namespace {

class Registrar final : public PluginRegistrar {
 public:
  Registrar(std::weak_ptr<HostViewController> view, EngineMessenger& messenger,
            const HostServices& services)
      : view_(std::move(view)), messenger_(messenger), services_(services) {}

  EngineMessenger& messenger() override { return messenger_; }
  Application& application() override { return services_.application; }
  const Bundle& bundle() override { return services_.bundle; }
  Dispatch& dispatch() override { return services_.dispatch; }
  FileManager& fileManager() override { return services_.fileManager; }
  ProcessLauncher& processes() override { return services_.processes; }
  StatusBar& statusBar() override { return services_.statusBar; }
  Graphics& graphics() override { return services_.graphics; }
  Screens& screens() override { return services_.screens; }
  WebViews& webViews() override { return services_.webViews; }

  std::shared_ptr<Window> viewWindow() override {
    // Looked up afresh on every call, so the answer follows the view from window to window; null
    // once the view is gone or while no window has it as content.
    auto view = view_.lock();
    if (!view) return nullptr;
    for (const auto& window : services_.application.windows()) {
      if (window->contentViewController() == view) return window;
    }
    return nullptr;
  }

 private:
  std::weak_ptr<HostViewController> view_;
  EngineMessenger& messenger_;
  HostServices services_;
};

}  // namespace

std::shared_ptr<PluginRegistrar> EngineViewController::registrarForPlugin(const std::string&) {
  // The controller must already be owned by a shared_ptr, else shared_from_this throws; the plugin
  // key plays no part.
  return std::make_shared<Registrar>(
      std::static_pointer_cast<HostViewController>(shared_from_this()), messenger_, services_);
}

}  // namespace pelmar::platform
