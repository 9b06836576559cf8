#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/process.h"

namespace pelmar::app {

// WebKit runs its web processes under bubblewrap, in user and PID namespaces of their own. Where
// an ordinary user may not make a user namespace (Ubuntu 24.04 and later, many containers,
// chroots), bubblewrap cannot start, and WebKit then ends the whole process, host and all: the
// host asks bubblewrap itself first, and keeps its window in memory when the answer is no.
inline constexpr const char* kBubblewrapPath = "/usr/bin/bwrap";
// bubblewrap answers within milliseconds; one that hangs is killed after this long.
inline constexpr std::chrono::milliseconds kSandboxCheckLimit{5000};

// Runs `bubblewrap` as the engine's sandbox needs it (new user and PID namespaces, / bound
// read-only, /bin/true inside), directly, with standard input from /dev/null. Nothing when it
// ran to success; otherwise why not, in bubblewrap's own first line where it said one: it is
// missing, cannot be started, fails, or is still running after `limit` (and is killed then).
std::optional<std::string> engineSandboxProblem(
    platform::ProcessLauncher& processes, const std::string& bubblewrap = kBubblewrapPath,
    std::chrono::milliseconds limit = kSandboxCheckLimit);

// Whether the engine will start its sandbox: always, unless
// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set (WebKit's own switch, which the tests set only
// where bubblewrap cannot run at all). The host never turns the sandbox off itself.
bool engineStartsItsSandbox();

// The one line on standard error of a host whose window cannot open for want of the sandbox:
// `problem` (engineSandboxProblem's), what it costs and what fixes it.
std::string sandboxProblemLine(const std::string& problem);

// The desktop notification of that host, when it starts and whenever the window is asked for.
inline constexpr const char* kNoWindowSummary = "无法打开主窗口";
inline constexpr const char* kNoWindowBody =
    "网页引擎的沙盒需要非特权用户命名空间，而本系统不允许创建。"
    "在 Ubuntu 上重新安装本软件包即可（它的 AppArmor 配置允许用户命名空间），"
    "或执行 sudo apparmor_parser -r /etc/apparmor.d/pelmar；"
    "也可以执行 sudo sysctl kernel.apparmor_restrict_unprivileged_userns=0 为所有程序放开。"
    "托盘和代理核心照常工作。";

}  // namespace pelmar::app
