#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/status_bar.h"
#include "platform/value.h"

namespace pelmar::platform {

// One method call from the interface on a named channel.
struct ChannelCall {
  std::string method;
  Value arguments;  // null when the caller sent none
};

struct ChannelError {
  std::string code;
  std::string message;
  std::optional<std::string> details;

  bool operator==(const ChannelError&) const = default;
};

// The distinguished answer for a method that the handler does not know.
struct ChannelNotImplemented {
  bool operator==(const ChannelNotImplemented&) const = default;
};

using ReplyValue = std::variant<Value, ChannelError, ChannelNotImplemented>;

// The reply callback of one call. It is answered exactly once: the first answer is delivered and
// any later one is ignored, and a reply dropped unanswered delivers nothing. Copies share the
// same call. Call it on the main thread; it may be called after the handler has returned.
class ChannelReply {
 public:
  using Sink = std::function<void(ReplyValue)>;

  ChannelReply() = default;
  explicit ChannelReply(Sink sink);

  void operator()(ReplyValue value) const;
  // Whether this reply has been answered (by this copy or another).
  bool answered() const;

 private:
  struct State {
    Sink sink;
    bool answered = false;
  };
  std::shared_ptr<State> state_;
};

using MethodCallHandler = std::function<void(const ChannelCall&, ChannelReply)>;

// The engine's messenger: it carries every named channel between the interface and the host.
// Handlers are called on the main thread, one call at a time.
class EngineMessenger {
 public:
  virtual ~EngineMessenger() = default;

  // Installs (or, with an empty handler, removes) the handler of a channel. Every later call on
  // that name reaches it, whether or not anyone keeps the MethodChannel object.
  virtual void setMethodCallHandler(const std::string& channel, MethodCallHandler handler) = 0;

  // Sends a call towards the interface without waiting for any reply.
  virtual void invokeMethod(const std::string& channel, const std::string& method,
                            const Value& arguments) = 0;
};

// A named channel on a messenger; a thin handle that may be dropped once its handler is set.
class MethodChannel {
 public:
  MethodChannel(std::string name, EngineMessenger& messenger)
      : name_(std::move(name)), messenger_(&messenger) {}

  const std::string& name() const { return name_; }
  void setMethodCallHandler(MethodCallHandler handler) {
    messenger_->setMethodCallHandler(name_, std::move(handler));
  }
  void invokeMethod(const std::string& method, const Value& arguments) {
    messenger_->invokeMethod(name_, method, arguments);
  }

 private:
  std::string name_;
  EngineMessenger* messenger_;
};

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
  virtual FileManager& fileManager() = 0;
  virtual ProcessLauncher& processes() = 0;
  virtual StatusBar& statusBar() = 0;
  virtual Graphics& graphics() = 0;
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

  // The size the view asks its window for.
  virtual std::pair<double, double> preferredContentSize() const { return {800, 600}; }
};

// The base of the application delegate: the answers an application gets when it says nothing
// of its own.
class HostAppDelegate : public ApplicationDelegate {
 public:
  bool applicationShouldTerminateAfterLastWindowClosed(Application&) override { return false; }
  bool applicationShouldHandleReopen(Application&, bool) override { return true; }
  bool applicationSupportsSecureRestorableState(Application&) override { return false; }
  void applicationWillTerminate() override {}
};

}  // namespace pelmar::platform
