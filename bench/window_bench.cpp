// The window against the least a GTK 3 + WebKitGTK program needs (minimal_webview, built here):
// both show the same page on a private X server, in turns within one run. For each it prints
//   - cold start: from the start of the process to the page's first script (the page's clock)
//     and to its first frame (the page's colour in the X server's frame buffer), in ms;
//   - a small call from the page: "pelmar/package_info getAll" answered by the host through
//     its bridge, against a bare echo through the same kind of message handler (µs per call:
//     the median and the best of five batches of 1,000, since the page's clock has whole
//     milliseconds);
//   - memory once loaded: RSS and PSS of the program and every WebKit process it started;
//   - idle: wake-ups (context switches) and CPU of each process over a quiet spell, the host's
//     own threads apart from the engine's, with the window shown and hidden.
// Then the host in the background (--background): the memory of the host and all its processes
// with the tray alone, the time from 显示主窗口 (a show of the window) to the first frame with no
// window program yet (cold) and with one that kept the hidden window (warm), and the memory once
// the hidden window has been released (--unload-hidden-interface).
// Arguments: rounds (default 3), idle seconds (default 10). Run it as
// `chrt -f 10 taskset -c 1 pelmar_window_bench` on a busy machine.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <optional>

#include "os/posix_process.h"
#include "wire/socket_client.h"
#include "wire/socket_path.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelmar::platform::Environment;
using pelmar::platform::LaunchRequest;
using pelmar::platform::Process;

// The style sheet is linked ahead of the script, and a script waits for the sheets before it, so
// the page's first timestamp also covers loading bench.css. The Bench constructor writes these
// texts under the names used here.
constexpr const char* kIndex =
    "<!doctype html><html><head><meta charset=utf-8><title>bench</title>"
    "<link rel=stylesheet href=bench.css><script src=bench.js></script></head><body></body></html>";
// The page's colour: its first frame is when this shows on the screen.
constexpr const char* kStyle = "html, body { margin: 0; height: 100%; background: #2a7ae2; }";
// Date.now() is read first, as epoch milliseconds that run() can subtract its own start time from.
// After load come a 300 ms pause and 300 untimed warm-up calls, then five batches; once sorted,
// batches[2] is the median and batches[0] the best. The report travels as the preference 'bench'
// from the host's page and as a 'REPORT ' line from the other, and run() looks for exactly these
// two markers.
constexpr const char* kScript = R"(
const firstScript = Date.now();
const call = window.pelmar
    ? () => pelmar.invokeMethod('pelmar/package_info', 'getAll')
    : () => window.webkit.messageHandlers.echo.postMessage(JSON.stringify(
          {channel: 'pelmar/package_info', method: 'getAll', args: null}));
// The page's clock ticks in whole milliseconds: calls are timed a thousand at a time.
window.addEventListener('load', () => setTimeout(async () => {
  for (let i = 0; i < 300; i++) await call();
  const batches = [];
  for (let batch = 0; batch < 5; batch++) {
    const start = performance.now();
    for (let i = 0; i < 1000; i++) await call();
    batches.push(performance.now() - start);
  }
  batches.sort((a, b) => a - b);
  const report = JSON.stringify({script: firstScript, median: batches[2], best: batches[0]});
  if (window.pelmar) {
    await pelmar.invokeMethod('pelmar/preferences', 'set', {key: 'bench', value: report});
  } else {
    await window.webkit.messageHandlers.echo.postMessage('REPORT ' + report);
  }
}, 300));
)";

// The system clock, not the steady one used for deadlines: the result is compared with Date.now()
// from another process, so both must count from the same epoch. A clock adjustment during a run
// would shift the measured times.
std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file that cannot be opened gives an empty string. Processes and threads can vanish between
// being listed and being read, and the callers then see missing keys or no closing parenthesis.
std::string readText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The process and everything it started, from /proc.
std::vector<int> tree(int root) {
  // One pass over /proc maps each parent to its children, and the tree is then walked from the
  // root. A process whose parent has exited hangs under its new parent and is not found here.
  std::map<int, std::vector<int>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readText(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one: in "42 (a) b) S 7" the fields read are S and 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    // Zombies are left out: they hold no memory, and background() waits for a tree of size 1,
    // which an exited but unreaped child would otherwise delay.
    if (state != "Z") children[parent].push_back(std::stoi(name));
  }
  std::vector<int> out = {root};
  // The list grows while it is walked, so it is indexed afresh at each step; iterators into it
  // would be invalidated by push_back. The root is in the result even if it has already exited, so
  // the size is at least 1.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (int child : children[out[i]]) out.push_back(child);
  }
  return out;
}

// The newline and the colon anchor the key, so "Pss" does not match "Pss_Anon:" and
// "voluntary_ctxt_switches" does not match inside the nonvoluntary line. For "Rss" the offset is 3
// + 2 characters, past newline, key and colon; atol then skips the blanks and stops at the unit. A
// missing key counts as 0. threads() also uses it for plain counters, which have no unit.
long kilobytes(const std::string& rollup, const std::string& key) {
  const auto at = rollup.find("\n" + key + ":");
  return at == std::string::npos ? 0 : std::atol(rollup.c_str() + at + key.size() + 2);
}

std::string commandName(int pid) {
  std::string name = readText("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Context switches and CPU ticks of each thread of a process.
struct ThreadCounts {
  std::string name;
  long switches = 0;
  // User plus system time in clock ticks, which idle() converts with _SC_CLK_TCK.
  long ticks = 0;
};
std::map<int, ThreadCounts> threads(int pid) {
  std::map<int, ThreadCounts> out;
  std::error_code ec;
  // With the error code, a process that has already gone yields an empty map instead of an
  // exception.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadCounts counts;
    const std::string status = readText(task.path() / "status");
    counts.switches = kilobytes(status, "voluntary_ctxt_switches") +
                      kilobytes(status, "nonvoluntary_ctxt_switches");
    const std::string stat = readText(task.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 2));
      std::string skip;
      // The text after the name begins at field 3 of stat (the state). Skipping 11 fields passes 3
      // to 13, which leaves user time (14) and system time (15) next.
      for (int i = 0; i < 11; ++i) fields >> skip;
      long user = 0, system = 0;
      fields >> user >> system;
      counts.ticks = user + system;
    }
    const auto open = stat.find('(');
    if (open != std::string::npos && close != std::string::npos) {
      counts.name = stat.substr(open + 1, close - open - 1);
    }
    out[std::stoi(task.path().filename())] = counts;
  }
  return out;
}

// The results of one launch of either program. In the polling loop a frameMs of 0 means that the
// frame has not been seen yet.
struct Run {
  double scriptMs = 0;
  double frameMs = 0;
  double callMedianUs = 0;
  double callBestUs = 0;
  long rssKb = 0;
  long pssKb = 0;
  long ussKb = 0;
  // The order matters to main(): the first entry is the memory breakdown, printed for every round,
  // and the entries after it are the idle lines. The hidden line exists for the host alone.
  std::vector<std::string> idle;  // lines, shown and hidden
};

class Bench {
 public:
  // The process id in the path keeps simultaneous benchmarks apart. Everything either program
  // reads or writes through its home lies below this directory, so the destructor can remove it in
  // one go.
  Bench() : root_(fs::temp_directory_path() / ("pelmar-window-bench-" + std::to_string(getpid()))) {
    fs::create_directories(root_ + "/page");
    fs::create_directories(root_ + "/home/runtime");
    // This becomes XDG_RUNTIME_DIR, which by its specification must be accessible to its owner
    // alone.
    fs::permissions(root_ + "/home/runtime", fs::perms::owner_all);
    fs::create_directories(root_ + "/Pelmar.app/Contents/Resources");
    // Each of these streams is a temporary, closed and flushed at the end of its statement, so the
    // files are complete before a program is launched.
    std::ofstream(root_ + "/page/index.html") << kIndex;
    std::ofstream(root_ + "/page/bench.js") << kScript;
    std::ofstream(root_ + "/page/bench.css") << kStyle;
    std::ofstream(root_ + "/Pelmar.app/Contents/Info.json")
        << R"({"identifier": "com.pelmar.bench", "name": "Pelmar",)"
        // The minimal program's window size: a larger window has larger buffers in both the
        // UI and the web process.
        << R"( "window": {"frame": [0, 0, 900, 700]}})";
  }
  // Xvfb goes first, because its frame buffer file lies in the directory removed next. The error
  // code keeps a failed removal from throwing out of the destructor.
  ~Bench() {
    if (xvfb_) {
      xvfb_->sendSignal(SIGKILL);
      xvfb_->waitUntilExit(std::chrono::seconds(5));
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Must succeed before run() or background(), which take the display name from here. Xvfb picks a
  // free display number itself and writes it to descriptor 1, hence the pipe; -fbdir puts the
  // screen into a file that pageShown() reads.
  bool startDisplay() {
    LaunchRequest request;
    request.executablePath = "/usr/bin/Xvfb";
    request.arguments = {"-displayfd", "1", "-nolisten",   "tcp",    "-br",
                         "-screen",    "0", "1280x800x24", "-fbdir", root_};
    request.standardOutput = pelmar::platform::OutputMode::Pipe;
    request.standardError = pelmar::platform::OutputMode::Discard;
    auto launched = launcher_.launch(request);
    if (!launched) return false;
    xvfb_ = *launched;
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The number may arrive in pieces, so the newline is what marks it complete: "1" could be the
    // start of "12".
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
      if (auto more = xvfb_->standardOutput()->readAvailable(64)) number += *more;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (number.find('\n') == std::string::npos) return false;
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }

  // Both programs get the same surroundings: the private display, a home below root_ and a bus
  // address where nothing listens, so the user's own session, settings and caches do not enter the
  // figures. NO_AT_BRIDGE keeps GTK from starting its accessibility bridge.
  Environment environment() const {
    Environment environment = launcher_.environment();
    const std::string home = root_ + "/home";
    environment["DISPLAY"] = display_;
    environment["WAYLAND_DISPLAY"] = "";
    environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home + "/no-bus";
    environment["HOME"] = home;
    environment["XDG_DATA_HOME"] = home + "/data";
    environment["XDG_CACHE_HOME"] = home + "/cache";
    environment["XDG_CONFIG_HOME"] = home + "/config";
    environment["XDG_RUNTIME_DIR"] = home + "/runtime";
    environment["NO_AT_BRIDGE"] = "1";
    return environment;
  }

  // Launches one program, polls until its page has reported, samples memory and idle activity, and
  // then stops it. The result is empty if the launch fails, or if the program exits or 120 s pass
  // without a report.
  std::optional<Run> run(bool host, int idleSeconds) {
    LaunchRequest request;
    const std::string socket = root_ + "/ui.sock";
    if (host) {
      request.executablePath = PELMAR_HOST;
      request.arguments = {"--socket",    socket,         "--bundle", root_ + "/Pelmar.app",
                           "--interface", root_ + "/page"};
    } else {
      request.executablePath = PELMAR_MINIMAL_WEBVIEW;
      request.arguments = {root_ + "/page"};
    }
    request.environment = environment();
    request.standardInput = pelmar::platform::InputMode::Empty;
    request.standardOutput = pelmar::platform::OutputMode::Pipe;
    request.standardError = pelmar::platform::OutputMode::Discard;
    // The host's page reports through the preferences: none may be left from an earlier run.
    std::error_code gone;
    fs::remove_all(root_ + "/home/data", gone);
    // Taken before the launch, so creating the process counts towards both cold-start times.
    const std::int64_t started = wallMs();
    auto launched = launcher_.launch(request);
    if (!launched) return std::nullopt;
    std::shared_ptr<Process> program = *launched;
    Run out;
    std::string said;
    bool done = false;
    std::optional<pelmar::wire::SocketClient> client;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!done && Clock::now() < deadline && program->isRunning()) {
      if (out.frameMs == 0 && pageShown()) out.frameMs = static_cast<double>(wallMs() - started);
      // Polling is fine-grained until the first frame, whose time can be late by about one such
      // round, and coarse afterwards to disturb the page's timed calls less.
      std::this_thread::sleep_for(std::chrono::milliseconds(out.frameMs == 0 ? 5 : 100));
      std::string report;
      if (host) {
        if (!client) {
          // Connecting fails until the host listens on its socket, so it is tried again in each
          // round, and the frame check goes on in between.
          if (auto connected = pelmar::wire::SocketClient::connect(socket)) {
            client.emplace(std::move(*connected));
          }
          continue;
        }
        client->send({{"id", 1}, {"channel", "pelmar/preferences"}, {"method", "getAll"}});
        auto reply = client->nextFrame(std::chrono::seconds(5));
        // The key "bench" appears once the page has stored its report, as the data directory was
        // emptied before the launch. Both layers of the reply are tested before it is
        // dereferenced.
        if (reply && *reply && (**reply)["result"].contains("bench")) {
          report = (**reply)["result"]["bench"];
        }
      } else {
        if (auto more = program->standardOutput()->readAvailable(1 << 16)) said += *more;
        const auto at = said.find("REPORT ");
        // The output is gathered across reads, and a report is taken once its line has ended, so
        // half a JSON text is not parsed. The 7 is the length of "REPORT ".
        if (at != std::string::npos && said.find('\n', at) != std::string::npos) {
          report = said.substr(at + 7, said.find('\n', at) - at - 7);
        }
      }
      if (report.empty()) continue;
      const auto values = nlohmann::json::parse(report);
      // Both values are epoch milliseconds, so the difference is the time from launch to the
      // page's first script.
      out.scriptMs = values["script"].get<double>() - static_cast<double>(started);
      out.callMedianUs = values["median"];  // a thousand calls in milliseconds: µs per call
      out.callBestUs = values["best"];
      done = true;
    }
    if (done) {
      // Gives the programs time to settle after the thousands of calls before memory is read.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      // RSS counts every shared page whole; PSS shares them out among all the processes that
      // map them, on this machine other programs' WebKit too, so it moves with what else runs;
      // USS (the private pages) is what the program alone adds.
      struct Memory {
        long rss = 0, pss = 0, uss = 0;
      };
      std::map<std::string, Memory> byProgram;
      for (int pid : tree(program->processIdentifier())) {
        const std::string rollup = readText("/proc/" + std::to_string(pid) + "/smaps_rollup");
        // Processes with the same command name are added together in one entry.
        Memory& memory = byProgram[commandName(pid)];
        memory.rss += kilobytes(rollup, "Rss");
        memory.pss += kilobytes(rollup, "Pss");
        memory.uss += kilobytes(rollup, "Private_Clean") + kilobytes(rollup, "Private_Dirty");
      }
      std::string memory = "RSS/PSS/USS by program (MiB):";
      for (const auto& [name, kb] : byProgram) {
        out.rssKb += kb.rss;
        out.pssKb += kb.pss;
        out.ussKb += kb.uss;
        char line[160];
        std::snprintf(line, sizeof line, " %s %.1f/%.1f/%.1f;", name.c_str(), kb.rss / 1024.0,
                      kb.pss / 1024.0, kb.uss / 1024.0);
        memory += line;
      }
      out.idle.push_back(memory);
      out.idle.push_back("shown:  " + idle(program->processIdentifier(), idleSeconds));
      // Hiding goes through the host's socket, which the other program does not have. The client
      // is set here, since the host's report came through it.
      if (host) {
        client->send({{"id", 2}, {"channel", "pelmar/window"}, {"method", "hide"}});
        client->nextFrame(std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        out.idle.push_back("hidden: " + idle(program->processIdentifier(), idleSeconds));
      }
    }
    program->sendSignal(SIGTERM);
    // A program that ignores SIGTERM for 10 s is killed, so it cannot run on into the next
    // measurement.
    if (!program->waitUntilExit(std::chrono::seconds(10))) {
      program->sendSignal(SIGKILL);
      program->waitUntilExit(std::chrono::seconds(5));
    }
    std::error_code ec;
    fs::remove(socket, ec);
    if (!done) {
      std::fprintf(stderr, "%s said:\n%s\n", host ? "pelmar" : "minimal", said.c_str());
      return std::nullopt;
    }
    return out;
  }

  struct Background {
    // Sizes are in kB and times in ms, all as doubles so that main() can take each median through
    // one kind of member pointer.
    double trayRssKb = 0;
    double coldFrameMs = 0;
    double warmFrameMs = 0;
    double releasedRssKb = 0;
    double afterReleaseFrameMs = 0;
  };

  // The host started in the background: what it costs, and how soon the window shows.
  std::optional<Background> background() {
    LaunchRequest request;
    const std::string socket = root_ + "/ui.sock";
    request.executablePath = PELMAR_HOST;
    request.arguments = {"--socket",
                         socket,
                         "--bundle",
                         root_ + "/Pelmar.app",
                         "--interface",
                         root_ + "/page",
                         "--background",
                         "--unload-hidden-interface",
                         "2"};
    request.environment = environment();
    request.standardInput = pelmar::platform::InputMode::Empty;
    request.standardOutput = pelmar::platform::OutputMode::Discard;
    request.standardError = pelmar::platform::OutputMode::Discard;
    auto launched = launcher_.launch(request);
    if (!launched) return std::nullopt;
    std::shared_ptr<Process> host = *launched;
    std::optional<pelmar::wire::SocketClient> client;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // The connection doubles as the sign that the host is up; without one within 60 s the steps
    // below are skipped and the host is stopped.
    while (!client && Clock::now() < deadline) {
      if (auto connected = pelmar::wire::SocketClient::connect(socket)) {
        client.emplace(std::move(*connected));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    Background out;
    auto window = [&](const char* method) {
      client->send({{"id", 1}, {"channel", "pelmar/window"}, {"method", method}});
      client->nextFrame(std::chrono::seconds(10));
    };
    // The condition is tested once more after the time limit, so the result tells whether it holds
    // now and not merely that waiting ended.
    auto until = [&](const std::function<bool()>& condition) {
      const auto limit = Clock::now() + std::chrono::seconds(60);
      while (!condition() && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return condition();
    };
    // The clock starts before the request is sent, so the round trip is included. A result of 0
    // means that no frame came within the limit, and the callers treat it as failure.
    auto showToFrame = [&]() -> double {
      const std::int64_t asked = wallMs();
      window("show");
      return until([&] { return pageShown(); }) ? static_cast<double>(wallMs() - asked) : 0;
    };
    // Shared pages count once for each process that maps them, as in the RSS of run().
    auto rss = [&] {
      long total = 0;
      for (int pid : tree(host->processIdentifier())) {
        total += kilobytes(readText("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Rss");
      }
      return static_cast<double>(total);
    };
    bool ok = client.has_value();
    if (ok) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      out.trayRssKb = rss();
      out.coldFrameMs = showToFrame();
      window("hide");
      // The colour must be gone from the screen before the next show; otherwise pageShown() would
      // see the old frame and the warm time would be close to nothing.
      ok = out.coldFrameMs > 0 && until([&] { return !pageShown(); });
    }
    if (ok) {
      out.warmFrameMs = showToFrame();
      window("hide");
      // A tree of size 1 is the host alone: its window processes have ended, so the memory read
      // next is that of the released state and the following show has to start them again.
      ok =
          out.warmFrameMs > 0 && until([&] { return tree(host->processIdentifier()).size() == 1; });
    }
    if (ok) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      out.releasedRssKb = rss();
      out.afterReleaseFrameMs = showToFrame();
      ok = out.afterReleaseFrameMs > 0;
    }
    host->sendSignal(SIGTERM);
    if (!host->waitUntilExit(std::chrono::seconds(10))) {
      host->sendSignal(SIGKILL);
      host->waitUntilExit(std::chrono::seconds(5));
    }
    std::error_code ec;
    fs::remove(socket, ec);
    if (!ok) return std::nullopt;
    return out;
  }

 private:
  // Whether the page's colour is on the screen, from Xvfb's frame buffer (an XWD file): one
  // pixel inside the window, which both programs put at the top left.
  bool pageShown() const {
    // The file is reopened at every call to see the present screen. A missing or short file counts
    // as not shown, which lets callers simply poll.
    std::ifstream file(root_ + "/Xvfb_screen0", std::ios::binary);
    unsigned char header[100];
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return false;
    // XWD header fields are 32-bit and big-endian; the 100 bytes read hold 25 of them.
    auto field = [&header](int index) {
      return std::uint32_t{header[index * 4]} << 24 | std::uint32_t{header[index * 4 + 1]} << 16 |
             std::uint32_t{header[index * 4 + 2]} << 8 | header[index * 4 + 3];
    };
    // The pixels follow the header (its size is field 0) and the colour map (field 19 gives the
    // number of entries, 12 bytes each).
    const std::uint64_t start = field(0) + std::uint64_t{field(19)} * 12;
    // Row 200, column 200, at 4 bytes per pixel, with field 12 as the bytes per row. With rows of
    // 5120 bytes (1280 pixels) that is 5120 * 200 + 800 = 1,024,800 bytes past the start. The
    // point must stay inside the 900x700 window.
    file.seekg(static_cast<std::streamoff>(start + std::uint64_t{field(12)} * 200 + 4 * 200));
    unsigned char pixel[4];
    if (!file.read(reinterpret_cast<char*>(pixel), 4)) return false;
    // The bytes lie in the order blue, green, red, so #2a7ae2 reads as e2 7a 2a; the fourth byte
    // is ignored.
    return pixel[2] == 0x2a && pixel[1] == 0x7a && pixel[0] == 0xe2;
  }

  // Wake-ups and CPU over `seconds` of quiet: the program's main thread and its other threads
  // apart, then each engine process.
  static std::string idle(int pid, int seconds) {
    // The set of processes is fixed before the wait: one started during the quiet spell is not
    // reported, and one that ends meanwhile shows zeros.
    const std::vector<int> processes = tree(pid);
    std::map<int, std::map<int, ThreadCounts>> before;
    for (int process : processes) before[process] = threads(process);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::ostringstream out;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    for (int process : processes) {
      const auto after = threads(process);
      long mainSwitches = 0, otherSwitches = 0, ticks = 0;
      std::map<std::string, long> busy;
      for (const auto& [tid, counts] : after) {
        const auto was = before[process].find(tid);
        // A thread born during the wait has no earlier count, so its whole count falls into the
        // interval.
        const long switches =
            counts.switches - (was == before[process].end() ? 0 : was->second.switches);
        ticks += counts.ticks - (was == before[process].end() ? 0 : was->second.ticks);
        (tid == process ? mainSwitches : otherSwitches) += switches;
        // Threads that share a name are added up, and those that did not wake are left out of the
        // line.
        if (switches > 0 && tid != process) busy[counts.name] += switches;
      }
      out << commandName(process) << " main " << mainSwitches << ", others " << otherSwitches;
      for (const auto& [name, switches] : busy) out << " [" << name << " " << switches << "]";
      // Multiplying first keeps precision in integer arithmetic: at 100 ticks per second, 7 ticks
      // give 700... / 100 = 70 ms, and 10 ms is the smallest step.
      out << ", cpu " << 1000 * ticks / ticksPerSecond << " ms; ";
    }
    out << "(over " << seconds << " s)";
    return out.str();
  }

  std::string root_;
  std::string display_;
  pelmar::platform::os::PosixProcessLauncher launcher_;
  // Null until startDisplay() has launched the server, which is why the destructor tests it.
  std::shared_ptr<Process> xvfb_;
};

// Takes a copy, as it sorts. With an even count it returns the upper of the two middle values: 3
// for {1, 2, 3, 4}. No values give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
  Bench bench;
  if (!bench.startDisplay()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  // Keyed by whether the program is the host: false for the minimal one, true for pelmar.
  std::map<bool, std::vector<Run>> runs;
  for (int round = 0; round < rounds; ++round) {
    // The programs alternate within each round, so a slow change in the machine's load falls on
    // both.
    for (bool host : {false, true}) {
      auto run = bench.run(host, idleSeconds);
      // One failed run ends the benchmark, whereas a failed background round further down is just
      // dropped from its medians.
      if (!run) {
        std::fprintf(stderr, "%s: no result in round %d\n", host ? "pelmar" : "minimal", round);
        return 1;
      }
      runs[host].push_back(*run);
    }
  }
  auto pick = [&](bool host, double Run::*field) {
    std::vector<double> values;
    for (const Run& run : runs[host]) values.push_back(run.*field);
    return median(values);
  };
  auto pickKb = [&](bool host, long Run::*field) {
    std::vector<double> values;
    for (const Run& run : runs[host]) values.push_back(static_cast<double>(run.*field));
    // The kernel's figures are in kB, so this gives MiB.
    return median(values) / 1024;
  };
  std::printf("medians of %d rounds            minimal     pelmar     ratio\n", rounds);
  const std::pair<const char*, double Run::*> times[] = {
      {"first script (ms)", &Run::scriptMs},
      {"first frame (ms)", &Run::frameMs},
      {"call, median batch (us)", &Run::callMedianUs},
      {"call, best batch (us)", &Run::callBestUs},
  };
  for (const auto& [name, field] : times) {
    const double minimal = pick(false, field);
    const double host = pick(true, field);
    std::printf("%-30s %9.1f  %9.1f  %7.2fx\n", name, minimal, host, host / minimal);
  }
  const std::pair<const char*, long Run::*> memory[] = {{"RSS, all processes (MiB)", &Run::rssKb},
                                                        {"PSS, all processes (MiB)", &Run::pssKb},
                                                        {"USS, all processes (MiB)", &Run::ussKb}};
  for (const auto& [name, field] : memory) {
    const double minimal = pickKb(false, field);
    const double host = pickKb(true, field);
    // Memory is compared as a difference, since what the host adds matters here, while the times
    // above are given as ratios.
    std::printf("%-30s %9.1f  %9.1f  %+7.1f MiB\n", name, minimal, host, host - minimal);
  }
  std::vector<Bench::Background> backgrounds;
  for (int round = 0; round < rounds; ++round) {
    if (auto measured = bench.background()) backgrounds.push_back(*measured);
  }
  if (!backgrounds.empty()) {
    auto pickBackground = [&](double Bench::Background::*field) {
      std::vector<double> values;
      for (const auto& measured : backgrounds) values.push_back(measured.*field);
      return median(values);
    };
    const double minimalFrame = pick(false, &Run::frameMs);
    std::printf("pelmar --background, medians of %zu rounds:\n", backgrounds.size());
    std::printf("  the tray alone, RSS of all processes   %9.1f MiB\n",
                pickBackground(&Bench::Background::trayRssKb) / 1024);
    // The pairs deduce to one type, with the literals decayed to const char*, as a braced list in
    // a range-for requires.
    for (const auto& [name, field] :
         {std::pair{"显示主窗口 to the first frame, cold", &Bench::Background::coldFrameMs},
          std::pair{"显示主窗口 to the first frame, warm", &Bench::Background::warmFrameMs},
          std::pair{"the same after the release", &Bench::Background::afterReleaseFrameMs}}) {
      const double value = pickBackground(field);
      std::printf("  %-38s %9.1f ms  %7.2fx minimal's cold start\n", name, value,
                  value / minimalFrame);
    }
    std::printf("  released, RSS of all processes         %9.1f MiB\n",
                pickBackground(&Bench::Background::releasedRssKb) / 1024);
  }
  for (bool host : {false, true}) {
    std::printf("%s, each round:\n", host ? "pelmar" : "minimal");
    for (const Run& run : runs[host]) std::printf("  %s\n", run.idle.front().c_str());
    std::printf("idle, %s, last round:\n", host ? "pelmar" : "minimal");
    // Starts at 1 because entry 0, the memory breakdown, has already been printed for each round.
    for (std::size_t i = 1; i < runs[host].back().idle.size(); ++i) {
      std::printf("  %s\n", runs[host].back().idle[i].c_str());
    }
  }
  return 0;
}
