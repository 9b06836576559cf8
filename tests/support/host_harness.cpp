#include "support/host_harness.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "cleanup/stale_core_sweep.h"
#include "wire/socket_path.h"

namespace pelmar::testing {

namespace fs = std::filesystem;

HostHarness::HostHarness()
    : bundle(root / "Pelmar.app"),
      socketPath(root / "run/ui.sock"),
      dataHome(root / "data home"),
      corePath(dataHome + "/com.pelmar.e2e/core"),
      hostProgram_(PELMAR_HOST),
      ctlProgram_(PELMAR_CTL) {
  writeFile(bundle + "/Contents/Info.json",
            R"({"identifier": "com.pelmar.e2e", "name": "Pelmar", "version": "9.8.7",)"
            R"( "build": "42", "window": {"title": "Pelmar E2E", "frame": [10, 20, 900, 700]}})");
  fs::create_directories(bundle + "/Contents/Resources");
}

bool sandboxWorksHere() {
  static const bool works =
      std::system("/usr/bin/bwrap --ro-bind / / /bin/true >/dev/null 2>&1") == 0;
  return works;
}

HostHarness::~HostHarness() {
  stop();
  // Whatever the test left: no core from this harness survives it.
  platform::os::PosixProcessLauncher launcher;
  platform::runTool(launcher, cleanup::kPkillPath,
                    {"-KILL", "-f", cleanup::coreMatchPattern(corePath)});
}

void HostHarness::stop() {
  if (host_ && host_->isRunning()) {
    host_->sendSignal(SIGTERM);
    // A host whose standard error is kept must never wait on a full pipe while it ends.
    const bool ended = eventually(
        [&] {
          if (host_->standardError()) errors();
          return !host_->isRunning();
        },
        std::chrono::seconds(10));
    if (ended) {
      if (host_->standardError()) errors();
      // A host asked to quit ends cleanly. In the sanitizer builds this is also where a report
      // made while the test ran shows: ThreadSanitizer and LeakSanitizer only turn it into a
      // failing exit status at the end.
      const std::optional<int> status = host_->terminationStatus();
      if (status != 0) ADD_FAILURE() << "the host ended with status " << status.value_or(-1);
    } else {
      ADD_FAILURE() << "the host did not end within 10 s of SIGTERM";
      host_->sendSignal(SIGKILL);
      host_->waitUntilExit(std::chrono::seconds(10));
    }
  }
}

std::string HostHarness::errors() {
  if (host_ && host_->standardError()) {
    errors_ += host_->standardError()->readAvailable(1 << 20).value_or("");
  }
  return errors_;
}

void HostHarness::runAsUser(unsigned uid, unsigned gid) {
  const fs::path programs = root / "programs";
  fs::create_directories(programs);
  hostProgram_ = programs / "pelmar";
  ctlProgram_ = programs / "pelmarctl";
  fs::copy_file(PELMAR_HOST, hostProgram_, fs::copy_options::overwrite_existing);
  fs::copy_file(PELMAR_CTL, ctlProgram_, fs::copy_options::overwrite_existing);
  // The window program, where the host looks for it: beside the host.
  const fs::path window = fs::path(PELMAR_HOST).parent_path() / "pelmar-ui";
  if (fs::exists(window)) {
    fs::copy_file(window, programs / window.filename(), fs::copy_options::overwrite_existing);
    fs::permissions(programs / window.filename(), fs::perms(0755));
  }
  for (const fs::path& path :
       {fs::path(root.path()), programs, fs::path(hostProgram_), fs::path(ctlProgram_)}) {
    fs::permissions(path, fs::perms(0755));
  }
  home_ = root.path();
  for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    std::string options;
    std::istringstream fields(value);
    for (std::string field; std::getline(fields, field, ':');) {
      constexpr std::string_view kSuppressions = "suppressions=";
      if (field.starts_with(kSuppressions)) {
        const fs::path copy = programs / (std::string(variable) + ".supp");
        std::error_code ec;
        fs::copy_file(field.substr(kSuppressions.size()), copy,
                      fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::permissions(copy, fs::perms(0644), ec);
        // Quoted: the harness's folder has a space, which would end the value.
        if (!ec) field = std::string(kSuppressions) + "\"" + copy.string() + "\"";
      }
      options += (options.empty() ? "" : ":") + field;
    }
    sanitizerOptions_[variable] = options;
  }
  // env starts the program after setpriv has dropped to the user, so the user's own rights
  // decide whether it can be reached, as they would for anything the user starts.
  runAs = {"/usr/bin/setpriv",
           "--reuid=" + std::to_string(uid),
           "--regid=" + std::to_string(gid),
           "--clear-groups",
           "--",
           "/usr/bin/env",
           "--chdir=" + root.path(),
           "--"};
}

std::vector<std::string> HostHarness::hostArguments() const {
  std::vector<std::string> arguments = {"--socket", socketPath,    "--bundle",
                                        bundle,     "--elevation", elevation};
  if (!onDesktop) arguments.push_back("--headless");
  if (onDesktop && !withWindow) arguments.push_back("--no-window");
  arguments.insert(arguments.end(), extraOptions.begin(), extraOptions.end());
  return arguments;
}

platform::LaunchRequest HostHarness::request(const std::string& program,
                                             std::vector<std::string> arguments) const {
  platform::LaunchRequest launch;
  launch.executablePath = program;
  if (!runAs.empty()) {
    launch.executablePath = runAs.front();
    std::vector<std::string> prefixed(runAs.begin() + 1, runAs.end());
    prefixed.push_back(program);
    prefixed.insert(prefixed.end(), arguments.begin(), arguments.end());
    arguments = std::move(prefixed);
  }
  launch.arguments = std::move(arguments);
  launch.environment = environment();
  return launch;
}

platform::Environment HostHarness::environment() const {
  platform::Environment environment = launcher_.environment();
  environment["XDG_DATA_HOME"] = dataHome;
  // The journal of the system proxy, among others, never lands in the home of whoever runs
  // the tests.
  environment["XDG_STATE_HOME"] = root / "state";
  if (home_) environment["HOME"] = *home_;
  for (const auto& [name, value] : sanitizerOptions_) environment[name] = value;
  for (const auto& [name, value] : extraEnvironment) environment[name] = value;
  // LeakSanitizer's tracer crashes (SIGSEGV) stopping a process that runs WebKitGTK's
  // JavaScriptCore threads: a host with its window is checked for everything but leaks.
  if (withWindow && environment.contains("ASAN_OPTIONS")) {
    environment["ASAN_OPTIONS"] += ":detect_leaks=0";
  }
  // The host keeps WebKit's sandbox on, and WebKit ends the program when bubblewrap cannot make
  // its namespaces. Where the tests run in a chroot ("/" no mount point: bubblewrap's "Failed
  // to make / slave") the sandbox cannot work, and only there the tests turn it off.
  if (withWindow && !sandboxWorksHere()) {
    environment["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  }
  return environment;
}

void HostHarness::start() {
  platform::LaunchRequest launch = request(hostProgram_, hostArguments());
  if (keepErrors) launch.standardError = platform::OutputMode::Pipe;
  errors_.clear();
  auto launched = launcher_.launch(launch);
  if (!launched) throw std::runtime_error(launched.error().message);
  host_ = *launched;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (wire::probeSocket(socketPath) != wire::SocketState::Live) {
    if (!host_->isRunning() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the host did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int HostHarness::startSecond() {
  auto second = launcher_.launch(request(hostProgram_, hostArguments()));
  if (!second) return -1;
  if (!(*second)->waitUntilExit(std::chrono::seconds(20))) {
    (*second)->sendSignal(SIGKILL);
    (*second)->waitUntilExit();
    return -1;
  }
  return (*second)->terminationStatus().value_or(-1);
}

std::pair<int, std::string> HostHarness::runHost(std::vector<std::string> arguments) {
  return runToEnd(request(hostProgram_, std::move(arguments)));
}

std::pair<int, std::string> HostHarness::runHostReadingErrors(std::vector<std::string> arguments) {
  platform::LaunchRequest host = request(PELMAR_HOST, std::move(arguments));
  host.standardOutput = platform::OutputMode::Discard;
  host.standardError = platform::OutputMode::Pipe;
  auto launched = launcher_.launch(host);
  if (!launched) return {-1, ""};
  // A host that should have refused to start but serves instead must not hold the test up.
  if (!(*launched)->waitUntilExit(std::chrono::seconds(10))) {
    (*launched)->sendSignal(SIGKILL);
    (*launched)->waitUntilExit();
  }
  auto errors = (*launched)->standardError()->readAvailable(1 << 20);
  return {(*launched)->terminationStatus().value_or(-1), errors.value_or("")};
}

std::pair<int, std::string> HostHarness::pelmarctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--socket", socketPath});
  return runToEnd(request(ctlProgram_, std::move(arguments)));
}

std::pair<int, std::string> HostHarness::runToEnd(platform::LaunchRequest ctl) {
  ctl.standardOutput = platform::OutputMode::Pipe;
  ctl.standardError = platform::OutputMode::Discard;
  auto launched = launcher_.launch(ctl);
  if (!launched) return {-1, ""};
  auto output = (*launched)->standardOutput()->readToEndOfFile();
  (*launched)->waitUntilExit();
  return {(*launched)->terminationStatus().value_or(-1), output.value_or("")};
}

std::shared_ptr<platform::Process> HostHarness::startPelmarctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--socket", socketPath});
  platform::LaunchRequest ctl = request(ctlProgram_, std::move(arguments));
  ctl.standardOutput = platform::OutputMode::Pipe;
  auto launched = launcher_.launch(ctl);
  return launched ? *launched : nullptr;
}

namespace {

// The connections the host has accepted on the socket at `path`, by inode: its end of each
// shows the path in /proc/net/unix, in the connected state. Told apart there rather than by the
// host's descriptors, which its own start-up work may still open and close.
std::set<std::string> acceptedConnections(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  std::set<std::string> out;
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path; the path may hold spaces.
    std::istringstream fields(line);
    std::string field;
    std::string state;
    std::string inode;
    for (int i = 0; i < 7 && fields >> field; ++i) {
      if (i == 5) state = field;
      if (i == 6) inode = field;
    }
    std::string rest;
    std::getline(fields, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (state == "03" && rest == path) out.insert(inode);
  }
  return out;
}

}  // namespace

std::shared_ptr<platform::Process> HostHarness::startListener() {
  const std::set<std::string> before = acceptedConnections(socketPath);
  auto listener = startPelmarctl({"listen"});
  if (!listener) return nullptr;
  if (!eventually([&] {
        return std::ranges::any_of(acceptedConnections(socketPath), [&](const std::string& inode) {
          return !before.contains(inode);
        });
      })) {
    listener->sendSignal(SIGKILL);
    listener->waitUntilExit();
    return nullptr;
  }
  return listener;
}

std::optional<std::string> HostHarness::stopAndHear(platform::Process& listener) {
  host_->sendSignal(SIGTERM);
  if (!host_->waitUntilExit(std::chrono::seconds(10))) return std::nullopt;
  auto heard = listener.standardOutput()->readToEndOfFile();
  listener.waitUntilExit();
  return heard ? std::optional<std::string>(*heard) : std::nullopt;
}

wire::SocketClient HostHarness::connect() {
  auto client = wire::SocketClient::connect(socketPath);
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(*client);
}

nlohmann::json HostHarness::call(wire::SocketClient& client, const std::string& channel,
                                 const std::string& method, nlohmann::json args,
                                 nlohmann::json id) {
  nlohmann::json frame = {{"id", id}, {"channel", channel}, {"method", method}};
  if (!args.is_null()) frame["args"] = std::move(args);
  if (!client.send(frame)) return {{"transport", "send failed"}};
  for (;;) {
    auto next = client.nextFrame(std::chrono::seconds(30));
    if (!next) return {{"transport", next.error().message}};
    if (!*next) return {{"transport", "timed out"}};
    if ((*next)->is_object() && (*next)->contains("id") && (**next)["id"] == id) return **next;
  }
}

std::string HostHarness::installCoreWithConfig(const std::string& name,
                                               std::map<std::string, std::string> keys) {
  if (!fs::exists(corePath)) {
    fs::create_directories(fs::path(corePath).parent_path());
    fs::copy_file(standInCorePath(), corePath);
  }
  keys.emplace("record", root / (name + ".record"));
  return writeCoreConfig(root / (name + ".conf"), keys);
}

ProcessCensus census(int pid) {
  ProcessCensus out;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
       ++it) {
    ++out.descriptors;
  }
  for (auto it = fs::directory_iterator(proc + "/task", ec); !ec && it != fs::directory_iterator();
       ++it) {
    ++out.threads;
  }
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); ++it) {
    std::ifstream stat(it->path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    if (parent == pid) ++out.children;
  }
  return out;
}

}  // namespace pelmar::testing
