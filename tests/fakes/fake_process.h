#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace pelmar::testing {

// A launcher that starts nothing: it records every request and answers with a child that has
// already exited with the status and output that `respond` chooses (status 0, no output, by
// default), or refuses the launch.
class RecordingProcessLauncher final : public platform::ProcessLauncher {
 public:
  struct Response {
    int status = 0;
    std::string output;
    bool refuse = false;
  };

  platform::Result<std::shared_ptr<platform::Process>> launch(
      const platform::LaunchRequest& request) override;
  platform::Environment environment() const override { return hostEnvironment; }

  // The executable and arguments of every request, as "path arg arg ..." lines.
  std::vector<std::string> commandLines() const;

  std::vector<platform::LaunchRequest> launched;
  std::function<Response(const platform::LaunchRequest&)> respond;
  platform::Environment hostEnvironment;
};

}  // namespace pelmar::testing
