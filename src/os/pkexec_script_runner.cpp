#include "os/pkexec_script_runner.h"

#include <optional>
#include <string_view>

#include "os/posix_process.h"

namespace pelmar::platform::os {

namespace {

constexpr std::string_view kOpening = "do shell script \"";
constexpr std::string_view kClosing = " with administrator privileges";
constexpr const char* kShell = "/bin/sh";
constexpr int kPrefixDismissedStatus = 126;
constexpr int kPrefixRefusedStatus = 127;

// The command inside the literal, unescaped; nothing when the source has any other shape.
std::optional<std::string> commandOf(std::string_view source) {
  if (!source.starts_with(kOpening)) return std::nullopt;
  std::string command;
  for (std::size_t i = kOpening.size(); i < source.size(); ++i) {
    const char c = source[i];
    if (c == '"') {
      if (source.substr(i + 1) != kClosing) return std::nullopt;
      return command;
    }
    if (c == '\\') {
      if (++i == source.size() || (source[i] != '\\' && source[i] != '"')) return std::nullopt;
      command += source[i];
    } else if (c == '\0') {
      // An argument ends at the first NUL, so the shell would run a shorter command.
      return std::nullopt;
    } else {
      command += c;
    }
  }
  return std::nullopt;  // the literal never closed
}

std::string trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

ScriptErrorInfo failure(long long number, std::string message) {
  return ScriptErrorInfo{number, std::move(message)};
}

class PkexecScript final : public Script {
 public:
  // `program`: what runs under the prefix, with its arguments.
  PkexecScript(std::vector<std::string> prefix, std::vector<std::string> program)
      : prefix_(std::move(prefix)), program_(std::move(program)) {}

  std::optional<ScriptErrorInfo> execute() override {
    LaunchRequest request;
    request.arguments = prefix_;
    request.arguments.insert(request.arguments.end(), program_.begin(), program_.end());
    request.executablePath = request.arguments.front();
    request.arguments.erase(request.arguments.begin());
    request.standardInput = InputMode::Empty;
    request.standardOutput = OutputMode::Discard;
    request.standardError = OutputMode::Pipe;

    PosixProcessLauncher launcher;
    auto launched = launcher.launch(request);
    if (!launched) {
      // The launcher's message names the program and the reason it did not start.
      const std::string& reason = launched.error().message;
      return failure(kScriptElevationUnavailable,
                     prefix_.empty() ? reason : "没有可用的提权程序：" + reason);
    }
    std::shared_ptr<Process> process = std::move(*launched);
    // Read before waiting: a command with more to say than a pipe holds would never exit.
    std::string errorText;
    if (auto pipe = process->standardError()) {
      errorText = trimmed(pipe->readToEndOfFile().value_or(""));
    }
    process->waitUntilExit();
    const int status = process->terminationStatus().value_or(-1);
    if (status == 0) return std::nullopt;

    if (!prefix_.empty() && status == kPrefixDismissedStatus) {
      return failure(kScriptUserCancelled, errorText.empty() ? "User canceled." : errorText);
    }
    if (!prefix_.empty() && status == kPrefixRefusedStatus) {
      return failure(kScriptNotAuthorized,
                     errorText.empty() ? "未获得管理员授权" : "未获得管理员授权：" + errorText);
    }
    if (!errorText.empty()) return failure(status, errorText);
    if (status > 128 && status <= 128 + 64) {
      return failure(status, "command ended by signal " + std::to_string(status - 128) +
                                 " (exit status " + std::to_string(status) + ")");
    }
    return failure(status, "command failed with exit status " + std::to_string(status));
  }

 private:
  const std::vector<std::string> prefix_;
  const std::vector<std::string> program_;
};

}  // namespace

PkexecScriptRunner::PkexecScriptRunner(std::vector<std::string> elevationPrefix,
                                       std::optional<GrantHelper> grantHelper)
    : prefix_(std::move(elevationPrefix)), grantHelper_(std::move(grantHelper)) {}

std::unique_ptr<Script> PkexecScriptRunner::create(const std::string& source) {
  auto command = commandOf(source);
  if (!command) return nullptr;
  if (grantHelper_) {
    if (auto path = grantHelper_->pathOf(*command)) {
      return std::make_unique<PkexecScript>(prefix_,
                                            std::vector<std::string>{grantHelper_->program, *path});
    }
  }
  return std::make_unique<PkexecScript>(
      prefix_, std::vector<std::string>{kShell, "-c", std::move(*command)});
}

}  // namespace pelmar::platform::os
