#pragma once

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

// The handler of the core control channel. It holds the supervisor weakly: once it is gone
// every call is answered false. The Dock methods reach `application`, which outlives every
// handler. Runs on the main thread; every call gets exactly one reply.
platform::MethodCallHandler coreChannelHandler(std::weak_ptr<CoreSupervisor> supervisor,
                                               platform::Application& application);

// Opens "pelmar/singbox" on the messenger and installs the handler. The channel object is not
// kept; the handler stays registered for the life of the messenger.
void installCoreChannel(platform::EngineMessenger& messenger,
                        std::weak_ptr<CoreSupervisor> supervisor,
                        platform::Application& application);

// Opens "pelmar/core", what the host knows of its core beyond the control channel:
//   inbounds → [{"type", "listen", "port"}]: the inbounds of the configuration that the core
//              launched last was started with ([] before the first, or where the file cannot
//              be read); "listen" is "" and "port" 0 where the configuration names none.
//   The configuration is read on the background queue of `dispatch`; the reply comes on the
//   main thread.
void installCoreInfoChannel(platform::EngineMessenger& messenger,
                            std::weak_ptr<CoreSupervisor> supervisor, platform::FileManager& files,
                            platform::Dispatch& dispatch);

}  // namespace pelmar::core
