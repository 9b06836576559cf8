#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/linux_services.h"
#include "app/main_flutter_window.h"
#include "fakes/fake_script_runner.h"
#include "fakes/manual_clock_dispatch.h"
#include "platform/in_process_messenger.h"
#include "support/test_support.h"

namespace pelmar::testing {

// The replies that one call has received so far.
class PendingReply {
 public:
  PendingReply() : replies_(std::make_shared<std::vector<platform::ReplyValue>>()) {}

  platform::ChannelReply reply() const {
    return platform::ChannelReply(
        [replies = replies_](platform::ReplyValue value) { replies->push_back(std::move(value)); });
  }
  bool answered() const { return !replies_->empty(); }
  std::size_t count() const { return replies_->size(); }
  // Pumps the main queue until the reply has come.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  const platform::ReplyValue& value() const { return replies_->front(); }

 private:
  std::shared_ptr<std::vector<platform::ReplyValue>> replies_;
};

// The dictionary that getTunPermission answers.
struct TunPermissionReply {
  bool exists = false;
  bool ownedByRoot = false;
  std::vector<std::string> capabilities{};
  bool setUserId = false;
  bool fileSystemHonorsPrivileges = false;
  bool granted = false;

  platform::Value value() const {
    platform::ValueList names;
    for (const std::string& name : capabilities) names.emplace_back(name);
    return platform::ValueMap{{"exists", exists},
                              {"ownedByRoot", ownedByRoot},
                              {"capabilities", names},
                              {"setUserId", setUserId},
                              {"fileSystemHonorsPrivileges", fileSystemHonorsPrivileges},
                              {"granted", granted}};
  }
};

// The capabilities of a granted core, as getTunPermission names them.
inline const std::vector<std::string> kGrantedCapabilityNames = {
    "cap_net_admin", "cap_net_bind_service", "cap_net_raw"};

// The main window with real services: processes, files, the GLib main queue, and a data
// directory under an XDG_DATA_HOME whose path holds a space and a "+". The bundle names the
// identifier "com.pelmar.test", so the core path is <data home>/com.pelmar.test/core.
// Delayed work waits for `clock`, which only the test moves: a start is answered once the test
// lets its check run (advancePastStartCheck, or start() that does it).
class CoreHarness {
 public:
  CoreHarness();
  ~CoreHarness();

  // The harness's services, with `runner` for the grant.
  platform::HostServices services(platform::ScriptRunner& runner);
  platform::HostServices services() { return services(scripts); }

  // A core supervisor on the harness's services with `runner` for the grant.
  std::shared_ptr<core::CoreSupervisor> makeSupervisor(platform::ScriptRunner& runner);
  // A main window on the harness's services and `supervisor`, not yet loaded.
  std::shared_ptr<app::MainFlutterWindow> makeWindow(
      std::shared_ptr<core::CoreSupervisor> supervisor);

  // Calls a method of "pelmar/singbox" on the main thread; answered later or at once.
  PendingReply call(const std::string& method, platform::Value arguments = {});
  // Calls and waits for the reply.
  platform::ReplyValue callAndWait(const std::string& method, platform::Value arguments = {});

  // Waits, pumping the main queue, until a start check is held, then moves the clock past it;
  // false when none came.
  bool advancePastStartCheck();

  // What the launched core is doing when its start check runs.
  enum class AtCheck { Running, Exited };
  // Calls "start" with `arguments` and waits for the reply; a launched core has its check run
  // while it still runs, or, with AtCheck::Exited, once it has exited, as a core that fails
  // does within the real check's second.
  platform::ReplyValue start(platform::Value arguments, AtCheck at = AtCheck::Running);

  // Installs the core and starts it with the configuration "core" plus `keys`; the PID that it
  // recorded, or nothing when the start failed.
  std::optional<int> startRunningCore(std::map<std::string, std::string> keys = {});

  // Puts the stand-in core at `path` (by default the core path) with mode 0755.
  void installCore(const std::string& path);
  void installCore() { installCore(corePath); }

  // A configuration that records to `record`, plus the given keys.
  std::string config(const std::string& name, std::map<std::string, std::string> keys = {});

  // Starts a core from `executable` directly, as an earlier run of the host would have.
  std::shared_ptr<platform::Process> startStray(const std::string& executable,
                                                const std::string& configPath);

  platform::Value startArguments(const std::string& configPath) const;
  platform::Value startArguments(const std::string& binaryPath,
                                 const std::string& configPath) const;

  TempDir root;
  std::string dataHome;
  ScopedEnv xdgDataHome;
  std::string corePath;

  // The host's Linux services around the test bundle, granting through `scripts`.
  app::LinuxServices host;
  ManualClockDispatch clock{host.dispatch};
  FakeScriptRunner scripts;
  platform::os::HeadlessApplication& application = host.application;
  const platform::os::DirectoryBundle& bundle = host.bundle;
  platform::os::PosixFileManager& files = host.files;
  platform::os::PosixProcessLauncher& processes = host.processes;
  desktop::InMemoryStatusBar& statusBar = host.statusBar;
  desktop::InMemoryPasteboard& pasteboard = host.pasteboard;
  platform::InProcessMessenger messenger;
  std::shared_ptr<core::CoreSupervisor> supervisor;
  std::shared_ptr<app::MainFlutterWindow> window;

 private:
  std::vector<std::shared_ptr<platform::Process>> strays_;
};

}  // namespace pelmar::testing
