/*
 * Drives the app's main window and core supervisor inside a test and stands in for the host around
 * them. The constructor builds supervisor and window on one set of host services. Calls then enter
 * through the in-process messenger, and their replies collect in a shared list while the test's
 * own thread pumps the main queue. Delayed work waits on the manual clock, so a launching start
 * needs both pumping and a clock step. Destruction first stops the supervisor's core, then the
 * strays, then drains the queue.
 */
#include "support/core_harness.h"

#include <csignal>
#include <filesystem>

#include "core/core_channel.h"
#include "core/core_launch.h"
#include "platform/engine_view_controller.h"
#include "support/main_loop.h"

namespace pelmar::testing {

// False means the limit passed with no reply; value() reads the front of the list, so it needs a
// true result first.
bool PendingReply::wait(std::chrono::milliseconds limit) const {
  return runMainUntil([this] { return answered(); }, limit);
}

// Members initialise in declaration order, so XDG_DATA_HOME is already set when `host` is built.
// The clock goes into the host before the supervisor and window ask for their services.
CoreHarness::CoreHarness()
    : dataHome(root / "data home"),
      xdgDataHome("XDG_DATA_HOME", dataHome),
      corePath(dataHome + "/com.pelmar.test/core"),
      host(platform::os::DirectoryBundle(
          root / "Pelmar.app", root / "Pelmar.app/Contents/Resources", "com.pelmar.test")) {
  host.useDispatch(clock);
  supervisor = makeSupervisor(scripts);
  window = makeWindow(supervisor);
  application.addWindow(window);
  window->awakeFromNib();
}

// The runner is set on the host in the same step that takes the services, so each call names its
// own runner.
platform::HostServices CoreHarness::services(platform::ScriptRunner& runner) {
  return host.useScripts(runner).services();
}

std::shared_ptr<core::CoreSupervisor> CoreHarness::makeSupervisor(platform::ScriptRunner& runner) {
  return std::make_shared<core::CoreSupervisor>(services(runner));
}

std::shared_ptr<app::MainFlutterWindow> CoreHarness::makeWindow(
    std::shared_ptr<core::CoreSupervisor> core) {
  // The controller factory captures `this` and uses the messenger and services at the moment it
  // runs, so the harness must outlive that call. Both services() calls grant through `scripts`,
  // even if `core` was made with another runner.
  return app::MainFlutterWindow::initWithContentRect(
      platform::Rect{0, 0, 640, 480}, 0b1111, 2, false,
      app::WindowServices{std::move(core), services(), [this] {
                            return std::make_shared<platform::EngineViewController>(messenger,
                                                                                    services());
                          }});
}

CoreHarness::~CoreHarness() {
  // Leave no core behind, whatever the test did. The stop queues behind every operation still
  // on its way, so once it is done nothing on the core queue uses the harness any more.
  if (supervisor) {
    bool stopped = false;
    supervisor->stopSingbox([&stopped] { stopped = true; });
    runMainUntil([&stopped] { return stopped; }, std::chrono::seconds(30));
  }
  // Strays were launched without the supervisor, so they are ended through their own handles.
  for (auto& stray : strays_) {
    stray->sendSignal(SIGKILL);
    stray->waitUntilExit(std::chrono::seconds(5));
  }
  // Let start checks still in flight deliver, so that nothing refers to the window afterwards.
  // Checks still held are dropped with the clock.
  runMainPending();
}

PendingReply CoreHarness::call(const std::string& method, platform::Value arguments) {
  PendingReply pending;
  // The reply shares its list with `pending`, so the returned copy sees answers that come during
  // deliver() as well as later ones.
  messenger.deliver(core::kCoreChannelName, platform::ChannelCall{method, std::move(arguments)},
                    pending.reply());
  return pending;
}

platform::ReplyValue CoreHarness::callAndWait(const std::string& method,
                                              platform::Value arguments) {
  // Nothing here moves the clock; a "start" that launches a core belongs in start(), or it ends as
  // TEST_TIMEOUT.
  PendingReply pending = call(method, std::move(arguments));
  if (!pending.wait()) return platform::ChannelError{"TEST_TIMEOUT", method, std::nullopt};
  return pending.value();
}

bool CoreHarness::advancePastStartCheck() {
  if (!runMainUntil([this] { return clock.held() > 0; }, std::chrono::seconds(15))) {
    return false;
  }
  clock.advance(core::kStartCheckDelay);
  return true;
}

platform::ReplyValue CoreHarness::start(platform::Value arguments, AtCheck at) {
  // Checks from earlier starts may still be held. With one held before, only a count of 2 shows
  // that this call has launched.
  const std::size_t heldBefore = clock.held();
  PendingReply pending = call("start", std::move(arguments));
  // A start that never launches answers without a check.
  runMainUntil([&] { return pending.answered() || clock.held() > heldBefore; },
               std::chrono::seconds(15));
  if (!pending.answered()) {
    if (at == AtCheck::Exited) {
      // The check is held, so the core is launched and its handle is set.
      auto process = supervisor->singboxProcess();
      if (process) (void)process->waitUntilExit(std::chrono::seconds(10));
    }
    clock.advance(core::kStartCheckDelay);
  }
  if (!pending.wait()) return platform::ChannelError{"TEST_TIMEOUT", "start", std::nullopt};
  return pending.value();
}

std::optional<int> CoreHarness::startRunningCore(std::map<std::string, std::string> keys) {
  installCore();
  const platform::ReplyValue reply = start(startArguments(config("core", std::move(keys))));
  const auto* value = std::get_if<platform::Value>(&reply);
  // An error reply holds no Value and a refusal holds one other than true; both give nothing.
  if (value == nullptr || *value != platform::Value(true)) return std::nullopt;
  // The path matches what config("core") fills in, so `keys` must not bring a "record" of its own.
  return recordedPid(root / "core.record");
}

void CoreHarness::installCore(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(standInCorePath(), path,
                             std::filesystem::copy_options::overwrite_existing);
  // The mode is replaced, not added to, so special bits from an earlier step do not survive a
  // reinstall.
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

std::string CoreHarness::config(const std::string& name, std::map<std::string, std::string> keys) {
  // emplace keeps a "record" the caller gave. Otherwise config("a") writes a.conf, which points to
  // a.record beside it.
  keys.emplace("record", root / (name + ".record"));
  return writeCoreConfig(root / (name + ".conf"), keys);
}

std::shared_ptr<platform::Process> CoreHarness::startStray(const std::string& executable,
                                                           const std::string& configPath) {
  platform::LaunchRequest request;
  request.executablePath = executable;
  request.arguments = {"run", "-c", configPath};
  auto launched = processes.launch(request);
  if (!launched) return nullptr;
  // Kept here as well as returned, so the destructor can end it even if the test drops its handle.
  strays_.push_back(*launched);
  return *launched;
}

platform::Value CoreHarness::startArguments(const std::string& configPath) const {
  return startArguments(corePath, configPath);
}

platform::Value CoreHarness::startArguments(const std::string& binaryPath,
                                            const std::string& configPath) const {
  return platform::ValueMap{{"binaryPath", binaryPath}, {"configPath", configPath}};
}

}  // namespace pelmar::testing
