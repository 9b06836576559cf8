#include "platform/process.h"

namespace pelmar::platform {

std::optional<ToolRun> runTool(ProcessLauncher& launcher, const std::string& path,
                               std::vector<std::string> arguments, bool readOutput) {
  LaunchRequest request;
  request.executablePath = path;
  request.arguments = std::move(arguments);
  request.standardOutput = readOutput ? OutputMode::Pipe : OutputMode::Discard;
  request.standardError = OutputMode::Discard;
  auto launched = launcher.launch(request);
  if (!launched) return std::nullopt;
  std::shared_ptr<Process> process = std::move(*launched);

  ToolRun run;
  if (readOutput) {
    // Read before waiting: a tool with more to say than a pipe holds would otherwise never exit.
    if (auto pipe = process->standardOutput()) {
      auto text = pipe->readToEndOfFile();
      if (text) run.output = std::move(*text);
    }
  }
  process->waitUntilExit();
  run.status = process->terminationStatus().value_or(-1);
  return run;
}

}  // namespace pelmar::platform
