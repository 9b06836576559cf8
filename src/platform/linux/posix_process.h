#pragma once

#include "platform/process.h"

namespace pelmar::platform::os {

// Children through posix_spawn: exact arguments and environment, close-on-exec everywhere,
// and a process descriptor to wait on.
class PosixProcessLauncher final : public ProcessLauncher {
 public:
  Result<std::shared_ptr<Process>> launch(const LaunchRequest& request) override;
  Environment environment() const override;
};

}  // namespace pelmar::platform::os
