// Measures what the user waits for around the core: how long a "start" reply takes beyond the
// one-second start check, and what "stop" costs next to the bare pkill/pgrep pair its sweep
// runs. Prints medians and ratios over repeated runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/linux_services.h"
#include "app/main_flutter_window.h"
#include "cleanup/stale_core_sweep.h"
#include "core/core_channel.h"
#include "core/core_launch.h"
#include "desktop/in_memory_status_bar.h"
#include "os/cairo_graphics.h"
#include "os/directory_bundle.h"
#include "os/glib_dispatch.h"
#include "os/headless_application.h"
#include "os/posix_file_manager.h"
#include "os/posix_process.h"
#include "platform/engine_view_controller.h"
#include "platform/in_process_messenger.h"
#include "provision/tun_permission.h"

namespace {

using namespace pelmar;
using Clock = std::chrono::steady_clock;

// The benchmark never grants anything.
class NoScripts final : public platform::ScriptRunner {
 public:
  std::unique_ptr<platform::Script> create(const std::string&) override { return nullptr; }
  void endRunningScripts() override {}
};

// The double representation keeps fractions of a millisecond, which a cast to whole milliseconds
// would cut off.
double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty. With
// an even count it takes the upper of the two middle values: for 10 samples, index 5, the sixth
// smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; raising that to 1 means median always has a
  // sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string core = PELMAR_STAND_IN_CORE;

  // mkdtemp writes the unique suffix into this array, so it has to be writable and is copied into
  // root only afterwards.
  char pattern[] = "/tmp/pelmar bench+XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  // Set before the services and any path are made, so that whatever reads the variable in this
  // process finds the temporary folder, not the user's own data.
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);

  // Declared before host, and so destroyed after it.
  NoScripts scripts;
  app::LinuxServices host(platform::os::DirectoryBundle(root, std::nullopt, "com.pelmar.bench"));
  const platform::HostServices services = host.useScripts(scripts).services();
  platform::os::PosixFileManager& files = host.files;
  platform::os::PosixProcessLauncher& processes = host.processes;
  const platform::os::DirectoryBundle& bundle = host.bundle;
  platform::InProcessMessenger messenger;
  auto supervisor = std::make_shared<core::CoreSupervisor>(services);
  auto window = app::MainFlutterWindow::initWithContentRect(
      platform::Rect{0, 0, 640, 480}, 0b1111, 2, false,
      app::WindowServices{supervisor, services, [&] {
                            // Runs with references to messenger and services, which therefore have
                            // to outlive the window.
                            return std::make_shared<platform::EngineViewController>(messenger,
                                                                                    services);
                          }});
  host.application.addWindow(window);
  window->awakeFromNib();

  const std::string corePath = *cleanup::coreExecutablePath(files, bundle);
  std::filesystem::create_directories(std::filesystem::path(corePath).parent_path());
  std::filesystem::copy_file(core, corePath);
  const std::string config = root + "/core.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first start.
  std::ofstream(config) << "term=exit\n";

  // Makes a blocking call out of the asynchronous channel: the main loop turns until the reply
  // callback sets the flag, whether that happens during deliver or later.
  auto call = [&](const std::string& method, platform::Value arguments) {
    bool answered = false;
    platform::ReplyValue reply;
    messenger.deliver(core::kCoreChannelName, {method, std::move(arguments)},
                      platform::ChannelReply([&](platform::ReplyValue value) {
                        reply = std::move(value);
                        answered = true;
                      }));
    platform::os::GLibDispatch::runMainUntil([&] { return answered; }, std::chrono::seconds(30));
    return reply;
  };

  std::vector<double> startDelay;
  std::vector<double> stopTime;
  std::vector<double> toolPair;
  const std::string matchPattern = cleanup::coreMatchPattern(corePath);
  for (int i = 0; i < runs; ++i) {
    auto begin = Clock::now();
    auto started =
        call("start", platform::ValueMap{{"binaryPath", corePath}, {"configPath", config}});
    // Only the excess over the fixed check is kept: with a check of 1000 ms, a reply after 1012.5
    // ms is recorded as 12.5.
    startDelay.push_back(milliseconds(Clock::now() - begin - core::kStartCheckDelay));
    if (!std::holds_alternative<platform::Value>(started)) {
      std::fprintf(stderr, "start failed\n");
      return 1;
    }
    begin = Clock::now();
    call("stop", {});
    stopTime.push_back(milliseconds(Clock::now() - begin));

    // Timed in the same pass and with one pattern for both tools, so a slow spell of the machine
    // tends to weigh on stop and on the bare tools alike.
    begin = Clock::now();
    platform::runTool(processes, cleanup::kPkillPath, {"-f", matchPattern});
    platform::runTool(processes, cleanup::kPgrepPath, {"-f", matchPattern}, true);
    toolPair.push_back(milliseconds(Clock::now() - begin));
  }

  const double delay = median(startDelay);
  const double stop = median(stopTime);
  const double pair = median(toolPair);
  std::printf("runs: %d\n", runs);
  // The last figure is a fraction, not a percentage: 12.5 ms over a 1000 ms check prints as
  // 0.0125.
  std::printf("start reply beyond the %lld ms check: median %.2f ms (%.4f of the check)\n",
              static_cast<long long>(core::kStartCheckDelay.count()), delay,
              delay / static_cast<double>(core::kStartCheckDelay.count()));
  std::printf("stop with its sweep: median %.2f ms\n", stop);
  std::printf("bare pkill + pgrep: median %.2f ms\n", pair);
  std::printf("stop / bare tools: %.2fx\n", stop / pair);

  // The window and this function's share of the supervisor are let go before the folder is
  // deleted.
  window.reset();
  supervisor.reset();
  std::error_code ec;
  // With the error code overload, a failed removal neither throws nor changes the exit status.
  std::filesystem::remove_all(root, ec);
  return 0;
}
