#pragma once

#include <memory>
#include <string>

#include "platform/channel.h"

namespace pelmar::platform {

class Application;
class Bundle;
class Dispatch;
class FileManager;
class Graphics;
class ProcessLauncher;
class Screens;
class StatusBar;
class WebViews;
class Window;

// What a plugin gets to install itself with: the engine's messenger and the application and
// window that the engine's view lives in.
class PluginRegistrar {
 public:
  virtual ~PluginRegistrar() = default;
  virtual EngineMessenger& messenger() = 0;
  virtual Application& application() = 0;
  // The window that shows the registry's view; nullptr when it is in none.
  virtual std::shared_ptr<Window> viewWindow() = 0;

  // The process-wide services a plugin may reach.
  virtual const Bundle& bundle() = 0;
  // The main queue, and serial queues for a plugin's work that must not hold the main thread.
  virtual Dispatch& dispatch() = 0;
  virtual FileManager& fileManager() = 0;
  virtual ProcessLauncher& processes() = 0;
  virtual StatusBar& statusBar() = 0;
  virtual Graphics& graphics() = 0;
  virtual Screens& screens() = 0;
  virtual WebViews& webViews() = 0;
};

class HostPluginRegistry {
 public:
  virtual ~HostPluginRegistry() = default;
  // A registrar for the plugin named by `pluginKey`, bound to this registry's engine.
  virtual std::shared_ptr<PluginRegistrar> registrarForPlugin(const std::string& pluginKey) = 0;
};

// The main window's content: owns (or shares) the UI engine, whose messenger carries the
// channels, and registers the interface's plugins with it.
class HostViewController : public HostPluginRegistry {
 public:
  virtual EngineMessenger& engineMessenger() = 0;
};

}  // namespace pelmar::platform
