#include "core/core_channel.h"

#include <array>
#include <chrono>
#include <optional>
#include <variant>

#include "core/core_config.h"
#include "core/core_launch.h"
#include "platform/text.h"

namespace pelmar::core {

namespace {

using platform::ChannelCall;
using platform::ChannelError;
using platform::ChannelNotImplemented;
using platform::ChannelReply;
using platform::Value;

// The string arguments a method needs, in the order it needs them; nothing when the arguments
// are not a dictionary or any key is missing or not a string. Every one of them becomes a path
// or an argument, so one that holds NUL is refused too: it would be cut short there.
template <std::size_t N>
std::optional<std::array<std::string, N>> stringArguments(const Value& arguments,
                                                          const char* const (&keys)[N]) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    const std::string* value = arguments.stringAt(keys[i]);
    if (value == nullptr || value->find('\0') != std::string::npos) return std::nullopt;
    out[i] = *value;
  }
  return out;
}

// What a method reaches: the supervisor, and the application for the Dock.
struct Target {
  CoreSupervisor& core;
  platform::Application& application;
  const CoreEvents& events;
};

using Method = void (*)(const Target&, const ChannelCall&, const ChannelReply&);

void installBinary(const Target& target, const ChannelCall& call, const ChannelReply& reply) {
  auto args = stringArguments(call.arguments, {"path"});
  if (!args) return reply(Value(false));
  target.core.installBinary((*args)[0], [reply](bool prepared) { reply(Value(prepared)); });
}

void start(const Target& target, const ChannelCall& call, const ChannelReply& reply) {
  // Both keys are read before anything else happens: a bad call must not stop the running core.
  auto args = stringArguments(call.arguments, {"binaryPath", "configPath"});
  if (!args) return reply(Value(false));
  if (target.events.stopping) target.events.stopping();
  target.core.startSingbox((*args)[0], (*args)[1],
                           [reply, started = target.events.started](StartOutcome outcome) {
                             if (started && std::holds_alternative<CoreRunning>(outcome)) {
                               started();
                             }
                             reply(startReply(outcome));
                           });
}

void stop(const Target& target, const ChannelCall&, const ChannelReply& reply) {
  if (target.events.stopping) target.events.stopping();
  target.core.stopSingbox([reply] { reply(Value()); });
}

void isRunning(const Target& target, const ChannelCall&, const ChannelReply& reply) {
  reply(Value(target.core.isCoreRunning()));
}

void reload(const Target& target, const ChannelCall&, const ChannelReply& reply) {
  if (target.core.reloadCore()) return reply(Value(true));
  reply(ChannelError{kNotRunningCode, "sing-box 未运行，无法重载", std::nullopt});
}

void setTunPermission(const Target& target, const ChannelCall& call, const ChannelReply& reply) {
  auto args = stringArguments(call.arguments, {"binaryPath"});
  if (!args) return reply(Value(false));
  target.core.setSuidRoot((*args)[0], [reply](platform::Status granted) {
    if (granted) return reply(Value(true));
    if (granted.error().code == platform::kScriptUserCancelled) {
      return reply(ChannelError{kAuthCancelledCode, "用户取消了授权", std::nullopt});
    }
    reply(ChannelError{kPermissionFailedCode, granted.error().message, std::nullopt});
  });
}

void clearTunPermission(const Target& target, const ChannelCall& call, const ChannelReply& reply) {
  auto args = stringArguments(call.arguments, {"binaryPath"});
  if (!args) return reply(Value(false));
  target.core.clearTunPermission((*args)[0], [reply] { reply(Value(true)); });
}

platform::ValueList capabilityList(const std::vector<std::string>& names) {
  platform::ValueList list;
  for (const std::string& name : names) list.emplace_back(name);
  return list;
}

void getTunPermission(const Target& target, const ChannelCall& call, const ChannelReply& reply) {
  auto args = stringArguments(call.arguments, {"binaryPath"});
  if (!args) return reply(Value(false));
  target.core.tunPermissionStatus((*args)[0], [reply](provision::TunPermissionStatus status) {
    reply(Value(platform::ValueMap{
        {"exists", status.exists},
        {"ownedByRoot", status.ownedByRoot},
        {"capabilities", capabilityList(status.capabilities)},
        {"setUserId", status.setUserId},
        {"fileSystemHonorsPrivileges", status.fileSystemHonorsPrivileges},
        {"granted", status.granted()},
    }));
  });
}

void hideDock(const Target& target, const ChannelCall&, const ChannelReply& reply) {
  target.application.setActivationPolicy(platform::ActivationPolicy::Accessory);
  reply(Value());
}

void showDock(const Target& target, const ChannelCall&, const ChannelReply& reply) {
  target.application.setActivationPolicy(platform::ActivationPolicy::Regular);
  reply(Value());
}

struct MethodEntry {
  const char* name;
  Method run;
};

// Tested in this order; names match exactly, case included.
constexpr MethodEntry kMethods[] = {
    {"installBinary", installBinary},
    {"start", start},
    {"stop", stop},
    {"isRunning", isRunning},
    {"reload", reload},
    {"setTunPermission", setTunPermission},
    {"clearTunPermission", clearTunPermission},
    {"getTunPermission", getTunPermission},
    {"hideDock", hideDock},
    {"showDock", showDock},
};

}  // namespace

platform::ReplyValue startReply(const StartOutcome& outcome) {
  struct Visitor {
    platform::ReplyValue operator()(const CoreFileAbsent& absent) const {
      return ChannelError{kStartFailedCode, "binary not found at path: " + absent.binaryPath,
                          "checked candidates: " + platform::join(absent.candidates, " | ")};
    }
    platform::ReplyValue operator()(const LaunchRefused& refused) const {
      return ChannelError{kStartFailedCode, refused.description,
                          "binaryPath=" + refused.binaryPath +
                              ", exists=" + (refused.exists ? "true" : "false") +
                              ", configPath=" + refused.configPath};
    }
    platform::ReplyValue operator()(const CoreRunning&) const { return Value(true); }
    platform::ReplyValue operator()(const CoreExited& exited) const {
      std::string message = "sing-box 启动失败";
      if (!exited.lastErrorLine.empty()) message += "：" + exited.lastErrorLine;
      return ChannelError{kStartFailedCode, std::move(message), exited.errorText};
    }
  };
  return std::visit(Visitor{}, outcome);
}

platform::MethodCallHandler coreChannelHandler(std::weak_ptr<CoreSupervisor> supervisor,
                                               platform::Application& application,
                                               CoreEvents events) {
  return [supervisor = std::move(supervisor), &application, events = std::move(events)](
             const ChannelCall& call, ChannelReply reply) {
    std::shared_ptr<CoreSupervisor> owner = supervisor.lock();
    if (!owner) return reply(Value(false));
    const Target target{*owner, application, events};
    for (const MethodEntry& method : kMethods) {
      if (call.method == method.name) return method.run(target, call, reply);
    }
    reply(ChannelNotImplemented{});
  };
}

void installCoreChannel(platform::EngineMessenger& messenger,
                        std::weak_ptr<CoreSupervisor> supervisor,
                        platform::Application& application, CoreEvents events) {
  platform::MethodChannel(kCoreChannelName, messenger)
      .setMethodCallHandler(
          coreChannelHandler(std::move(supervisor), application, std::move(events)));
}

void installCoreInfoChannel(platform::EngineMessenger& messenger,
                            std::weak_ptr<CoreSupervisor> supervisor, platform::FileManager& files,
                            platform::Dispatch& dispatch) {
  platform::MethodChannel(kCoreInfoChannelName, messenger)
      .setMethodCallHandler([supervisor = std::move(supervisor), &files, &dispatch](
                                const ChannelCall& call, ChannelReply reply) {
        std::shared_ptr<CoreSupervisor> owner = supervisor.lock();
        if (call.method == "controller") {
          if (!owner || !owner->isCoreRunning()) return reply(Value());
          dispatch.globalAsyncAfter(std::chrono::milliseconds(0), [&files, &dispatch,
                                                                   configPath =
                                                                       owner->lastConfigPath(),
                                                                   reply = std::move(reply)] {
            Value answer;
            if (auto controller = readCoreController(files, configPath)) {
              answer = platform::ValueMap{{"url", controller->url}, {"secret", controller->secret}};
            }
            dispatch.mainAsync([reply, answer = std::move(answer)] { reply(answer); });
          });
          return;
        }
        if (call.method != "inbounds") return reply(ChannelNotImplemented{});
        std::string configPath = owner ? owner->lastConfigPath() : std::string();
        // A configuration may be megabytes of rules: it is read and parsed off the main loop.
        dispatch.globalAsyncAfter(std::chrono::milliseconds(0), [&files, &dispatch, configPath,
                                                                 reply = std::move(reply)] {
          platform::ValueList inbounds;
          for (const CoreInbound& inbound : readCoreInbounds(files, configPath)) {
            inbounds.emplace_back(platform::ValueMap{
                {"type", inbound.type}, {"listen", inbound.listen}, {"port", inbound.port}});
          }
          dispatch.mainAsync(
              [reply, inbounds = std::move(inbounds)] { reply(Value(std::move(inbounds))); });
        });
      });
}

}  // namespace pelmar::core
