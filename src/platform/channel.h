#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

}  // namespace pelmar::platform
