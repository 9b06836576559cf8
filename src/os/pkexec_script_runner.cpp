#include "os/pkexec_script_runner.h"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include "os/posix_process.h"

namespace pelmar::platform::os {

namespace {

constexpr std::string_view kOpening = "do shell script \"";
constexpr std::string_view kClosing = " with administrator privileges";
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
      // An argument ends at the first NUL, so the helper would be handed a shorter path.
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

constexpr const char* kEndedMessage = "授权已取消：程序正在退出";

}  // namespace

class RunningScripts {
 public:
  // Starts the elevation program unless the runner has been ended; an ended runner starts
  // nothing, so that no prompt can open after the host has said goodbye.
  // `elevated`: the request starts an elevation program, not the helper itself.
  std::expected<std::shared_ptr<Process>, ScriptErrorInfo> launch(const LaunchRequest& request,
                                                                  bool elevated) {
    std::lock_guard lock(mutex_);
    if (ended_) return std::unexpected(failure(kScriptElevationUnavailable, kEndedMessage));
    PosixProcessLauncher launcher;
    auto launched = launcher.launch(request);
    if (!launched) {
      // The launcher's message names the program and the reason it did not start.
      const std::string& reason = launched.error().message;
      return std::unexpected(failure(kScriptElevationUnavailable,
                                     elevated ? "没有可用的提权程序：" + reason : reason));
    }
    processes_.push_back(*launched);
    return *launched;
  }

  // Stops following an elevation program that has exited; whether it was ended.
  bool forget(const std::shared_ptr<Process>& process) {
    std::lock_guard lock(mutex_);
    std::erase(processes_, process);
    return ended_;
  }

  void endAll() {
    std::vector<std::shared_ptr<Process>> running;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      running = processes_;
    }
    for (const auto& process : running) process->sendSignal(SIGTERM);
    for (const auto& process : running) {
      if (process->waitUntilExit(kEndGracePeriod)) continue;
      process->sendSignal(SIGKILL);
      process->waitUntilExit(kEndGracePeriod);
    }
  }

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::vector<std::shared_ptr<Process>> processes_;
};

namespace {

class PkexecScript final : public Script {
 public:
  // `program`: what runs under the prefix, with its arguments.
  PkexecScript(std::vector<std::string> prefix, std::vector<std::string> program,
               std::shared_ptr<RunningScripts> running)
      : prefix_(std::move(prefix)), program_(std::move(program)), running_(std::move(running)) {}

  std::optional<ScriptErrorInfo> execute() override {
    LaunchRequest request;
    request.arguments = prefix_;
    request.arguments.insert(request.arguments.end(), program_.begin(), program_.end());
    request.executablePath = request.arguments.front();
    request.arguments.erase(request.arguments.begin());
    request.standardInput = InputMode::Empty;
    request.standardOutput = OutputMode::Discard;
    request.standardError = OutputMode::Pipe;

    auto launched = running_->launch(request, !prefix_.empty());
    if (!launched) return launched.error();
    std::shared_ptr<Process> process = std::move(*launched);
    // Read before waiting: a command with more to say than a pipe holds would never exit.
    std::string errorText;
    if (auto pipe = process->standardError()) {
      errorText = trimmed(pipe->readToEndOfFile().value_or(""));
    }
    process->waitUntilExit();
    const bool ended = running_->forget(process);
    const int status = process->terminationStatus().value_or(-1);
    if (status == 0) return std::nullopt;

    if (ended) return failure(kScriptElevationUnavailable, kEndedMessage);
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
  const std::shared_ptr<RunningScripts> running_;
};

}  // namespace

PkexecScriptRunner::PkexecScriptRunner(std::vector<std::string> elevationPrefix,
                                       std::optional<GrantHelper> grantHelper)
    : prefix_(std::move(elevationPrefix)),
      grantHelper_(std::move(grantHelper)),
      running_(std::make_shared<RunningScripts>()) {}

std::unique_ptr<Script> PkexecScriptRunner::create(const std::string& source) {
  auto command = commandOf(source);
  if (!command || !grantHelper_) return nullptr;
  auto path = grantHelper_->pathOf(*command);
  if (!path) return nullptr;
  return std::make_unique<PkexecScript>(
      prefix_, std::vector<std::string>{grantHelper_->program, std::move(*path)}, running_);
}

void PkexecScriptRunner::endRunningScripts() {
  running_->endAll();
}

}  // namespace pelmar::platform::os
