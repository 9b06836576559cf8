#pragma once

#include "platform/process.h"

namespace pelmar::platform::os {

// Children through posix_spawn: exact arguments and environment, close-on-exec everywhere,
// and a process descriptor to wait on. A child is reaped as soon as it exits, by the background
// I/O thread that watches its process descriptor, so one killed from outside never lingers as a
// zombie; its handle still answers isRunning (false) and terminationStatus afterwards, and sends
// it no signal. Without process descriptors (old kernels) the reap waits for the next call.
class PosixProcessLauncher final : public ProcessLauncher {
 public:
  Result<std::shared_ptr<Process>> launch(const LaunchRequest& request) override;
  Environment environment() const override;
};

}  // namespace pelmar::platform::os
