#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace pelmar::core {

enum class CoreStream { Stdout, Stderr };

// "stdout" or "stderr", as the logs call names them.
const char* streamName(CoreStream stream);

// One line a core wrote, as the host keeps it: valid UTF-8, without its newline.
struct CoreOutputLine {
  std::int64_t seq = 0;   // increasing across cores, never reused while the host runs
  std::int64_t time = 0;  // when the host read it, in milliseconds since the epoch
  CoreStream stream = CoreStream::Stdout;
  std::string text;
  bool operator==(const CoreOutputLine&) const = default;
};

struct CoreOutputLimits {
  std::size_t maxLines = 2000;
  std::size_t maxTextBytes = 1 << 20;  // of the lines' texts together
  std::size_t maxLineBytes = 8192;     // a longer line is cut here and marked
};

// Ends a line that was cut at CoreOutputLimits::maxLineBytes; the rest of it is dropped.
inline constexpr std::string_view kCutMarker = "…[cut]";

// The lines of the current and the previous core, oldest first, within the limits: the oldest
// go first when a limit is reached. Bytes come in as the pipes deliver them; a line joins once
// its newline (or the end of its stream) has come. Invalid UTF-8 becomes U+FFFD, a trailing
// carriage return goes. Not thread-safe: CoreOutput guards it.
class CoreOutputRing {
 public:
  explicit CoreOutputRing(CoreOutputLimits limits = {}) : limits_(limits) {}

  // A new core: its number, which its bytes come with. The lines of the core before the
  // previous one go, and so do whatever of theirs comes later (a descendant's output).
  int beginCore();

  // Bytes that core `core` wrote on `stream`, read at `time`.
  void append(int core, CoreStream stream, std::string_view bytes, std::int64_t time);

  // The stream has ended, or its core has exited: the unfinished line, if any, joins as it is.
  void finish(int core, CoreStream stream, std::int64_t time);

  // The lines after seq `after`, oldest first, at most `limit` of them.
  std::vector<CoreOutputLine> linesAfter(std::int64_t after, std::size_t limit) const;

  // The texts of the last `count` lines of core `core`, oldest first.
  std::vector<std::string> lastTexts(int core, std::size_t count) const;

  // The seq of the newest line ever kept (0 before the first), whether or not it is still held.
  std::int64_t lastSeq() const { return nextSeq_ - 1; }

  std::size_t lineCount() const { return lines_.size(); }
  std::size_t textBytes() const { return textBytes_; }

 private:
  struct Held {
    int core;
    CoreOutputLine line;
  };
  // A line still waiting for its newline; once it is cut, the rest of it is dropped.
  struct Unfinished {
    std::string bytes;
    bool cut = false;
  };

  bool keeps(int core) const { return core >= current_ - 1 && core <= current_; }
  void push(int core, CoreStream stream, std::string_view bytes, bool cut, std::int64_t time);

  CoreOutputLimits limits_;
  std::deque<Held> lines_;
  std::map<std::pair<int, CoreStream>, Unfinished> unfinished_;
  std::size_t textBytes_ = 0;
  std::int64_t nextSeq_ = 1;
  int current_ = 0;
};

// What the host keeps of its cores' output: both pipes of every core it launches are read by
// the background reader into a ring (above), so a core never blocks on a full pipe and its last
// words are there when it ends. The standard error of a core whose start check has not run yet
// is also kept as raw bytes (at most kMaxErrorOutput), which that check decodes as it always
// has. Any thread; the lock is never held while waiting.
class CoreOutput : public std::enable_shared_from_this<CoreOutput> {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the epoch

  explicit CoreOutput(CoreOutputLimits limits = {}, Clock clock = {});

  // Starts reading the pipes of a core just launched (either may be absent). Its number.
  int attach(platform::Process& process);

  // Reads what the core's pipes hold now, and ends their unfinished lines: once the core has
  // exited, everything it wrote is in the ring afterwards. Bounded: a descendant that keeps
  // writing cannot hold the caller here.
  void settle(int core, platform::Process& process);

  // The raw standard error of core `core` since its launch, for its start check, which is its
  // last use: the copy is let go.
  std::string takeStartErrorOutput(int core);
  // The start check has passed: the raw copy is let go.
  void endStartErrorOutput(int core);

  std::vector<CoreOutputLine> linesAfter(std::int64_t after, std::size_t limit) const;
  std::vector<std::string> lastTexts(int core, std::size_t count) const;
  std::int64_t lastSeq() const;

 private:
  void take(int core, CoreStream stream, std::string_view bytes);
  void end(int core, CoreStream stream);

  Clock clock_;
  mutable std::mutex mutex_;  // guards both below
  CoreOutputRing ring_;
  std::map<int, std::string> startErrorOutput_;
};

}  // namespace pelmar::core
