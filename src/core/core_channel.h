#pragma once

#include <functional>
#include <memory>

#include "core/core_supervisor.h"
#include "platform/application.h"
#include "platform/channel.h"
#include "platform/dispatch.h"
#include "platform/files.h"

namespace pelmar::core {

inline constexpr const char* kCoreChannelName = "pelmar/singbox";
inline constexpr const char* kCoreInfoChannelName = "pelmar/core";

inline constexpr const char* kStartFailedCode = "START_FAILED";
inline constexpr const char* kNotRunningCode = "NOT_RUNNING";
inline constexpr const char* kAuthCancelledCode = "AUTH_CANCELLED";
inline constexpr const char* kPermissionFailedCode = "PERMISSION_FAILED";

// The reply that a start outcome becomes.
platform::ReplyValue startReply(const StartOutcome& outcome);

// What the control channel tells the rest of the host about the cores it starts and stops:
// where the host follows a running core (its controller, the tray's speeds) until the
// supervisor tells it itself. Either may be empty.
struct CoreEvents {
  // A start's check found the core running.
  std::function<void()> started;
  // A stop, or a start (which replaces the core that runs), was asked for.
  std::function<void()> stopping;
};

// The handler of the core control channel. It holds the supervisor weakly: once it is gone
// every call is answered false. The Dock methods reach `application`, which outlives every
// handler. Runs on the main thread; every call gets exactly one reply.
platform::MethodCallHandler coreChannelHandler(std::weak_ptr<CoreSupervisor> supervisor,
                                               platform::Application& application,
                                               CoreEvents events = {});

// Opens "pelmar/singbox" on the messenger and installs the handler. The channel object is not
// kept; the handler stays registered for the life of the messenger.
void installCoreChannel(platform::EngineMessenger& messenger,
                        std::weak_ptr<CoreSupervisor> supervisor,
                        platform::Application& application, CoreEvents events = {});

// Opens "pelmar/core", what the host knows of its core beyond the control channel:
//   inbounds → [{"type", "listen", "port"}]: the inbounds of the configuration that the core
//              launched last was started with ([] before the first, or where the file cannot
//              be read); "listen" is "" and "port" 0 where the configuration names none.
//   controller → {"url", "secret"} of the running core's controller (readCoreController), or
//              null when no core runs or its configuration names no usable controller. The
//              secret goes only to the host's own authenticated peers, which need it to reach
//              the controller themselves.
//   The configuration is read on the background queue of `dispatch`; the reply comes on the
//   main thread.
void installCoreInfoChannel(platform::EngineMessenger& messenger,
                            std::weak_ptr<CoreSupervisor> supervisor, platform::FileManager& files,
                            platform::Dispatch& dispatch);

}  // namespace pelmar::core
