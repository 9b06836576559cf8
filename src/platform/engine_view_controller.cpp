#include "platform/engine_view_controller.h"

namespace pelmar::platform {

namespace {

class Registrar final : public PluginRegistrar {
 public:
  Registrar(std::weak_ptr<HostViewController> view, EngineMessenger& messenger,
            Application& application)
      : view_(std::move(view)), messenger_(messenger), application_(application) {}

  EngineMessenger& messenger() override { return messenger_; }
  Application& application() override { return application_; }

  std::shared_ptr<Window> viewWindow() override {
    auto view = view_.lock();
    if (!view) return nullptr;
    for (const auto& window : application_.windows()) {
      if (window->contentViewController() == view) return window;
    }
    return nullptr;
  }

 private:
  std::weak_ptr<HostViewController> view_;
  EngineMessenger& messenger_;
  Application& application_;
};

}  // namespace

std::shared_ptr<PluginRegistrar> EngineViewController::registrarForPlugin(const std::string&) {
  return std::make_shared<Registrar>(
      std::static_pointer_cast<HostViewController>(shared_from_this()), messenger_, application_);
}

}  // namespace pelmar::platform
