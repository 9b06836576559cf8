/*
 * Turns the raw bytes of the cores' output pipes into numbered lines in a bounded ring. The
 * readers that `attach` sets up call `take` for bytes and `end` at the close of a stream. The ring
 * joins the pieces per core and stream until a newline comes, then `push` cleans, numbers and
 * stores the line and drops the oldest ones over the limits. Standard error also goes into a raw
 * copy per core, which exists from `attach` until the start check takes or ends it. The ring has
 * no lock of its own, so CoreOutput holds mutex_ around its calls.
 */
#include "core/core_output.h"

#include <algorithm>
#include <chrono>

#include "core/core_launch.h"
#include "platform/text.h"

namespace pelmar::core {

namespace {

// Where a cut at `limit` falls without splitting a UTF-8 sequence: back over continuation
// bytes, at most the three a sequence may have.
std::size_t cutPoint(std::string_view bytes, std::size_t limit) {
  // bytes[limit] is read, so the text must be longer than `limit`. With a limit of 8192 and a
  // two-byte character at 8191 and 8192, the cut moves back to 8191 and the character is dropped
  // whole.
  std::size_t cut = limit;
  while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  // Still on a continuation byte after three steps back means that this is no valid UTF-8, so the
  // cut falls at the limit itself.
  return (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80 ? limit : cut;
}

std::int64_t millisecondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const char* streamName(CoreStream stream) {
  return stream == CoreStream::Stdout ? "stdout" : "stderr";
}

int CoreOutputRing::beginCore() {
  // When core 3 begins, `keeps` holds for 2 and 3, and what is left of core 1 goes.
  ++current_;
  std::erase_if(lines_, [this](const Held& held) {
    if (keeps(held.core)) return false;
    // Adjusting the sum inside the predicate works because erase_if applies it exactly once to
    // each element.
    textBytes_ -= held.line.text.size();
    return true;
  });
  std::erase_if(unfinished_, [this](const auto& entry) { return !keeps(entry.first.first); });
  return current_;
}

void CoreOutputRing::append(int core, CoreStream stream, std::string_view bytes,
                            std::int64_t time) {
  if (!keeps(core) || bytes.empty()) return;
  // Picks up the line an earlier call left open: "ab\ncd" stores "ab" and keeps "cd", and a later
  // "e\n" completes it to "cde".
  Unfinished& line = unfinished_[{core, stream}];
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (!line.cut) {
      // Never more than one byte past the limit is held: enough to tell that it was passed.
      const std::size_t room = limits_.maxLineBytes + 1 - line.bytes.size();
      // An uncut line holds at most maxLineBytes between pieces, so `room` is at least 1 and
      // cannot wrap. With 8000 bytes held and a limit of 8192 it is 193.
      line.bytes.append(piece.substr(0, room));
      if (line.bytes.size() > limits_.maxLineBytes) {
        const std::size_t cut = cutPoint(line.bytes, limits_.maxLineBytes);
        push(core, stream, std::string_view(line.bytes).substr(0, cut), true, time);
        line.bytes.clear();
        // The flag outlives this call: later pieces are skipped until a newline clears it, so a
        // cut line is stored once.
        line.cut = true;
      }
    }
    if (newline == std::string_view::npos) break;
    // An empty line between two newlines is stored too, while `finish` adds nothing for an empty
    // remainder.
    if (!line.cut) push(core, stream, line.bytes, false, time);
    line.bytes.clear();
    line.cut = false;
    bytes.remove_prefix(newline + 1);
  }
}

void CoreOutputRing::finish(int core, CoreStream stream, std::int64_t time) {
  auto it = unfinished_.find({core, stream});
  if (it == unfinished_.end()) return;
  if (!it->second.cut && !it->second.bytes.empty()) {
    push(core, stream, it->second.bytes, false, time);
  }
  // Erasing the entry makes a second call harmless, which matters because both `settle` and the
  // end of the pipe finish the same stream.
  unfinished_.erase(it);
}

void CoreOutputRing::push(int core, CoreStream stream, std::string_view bytes, bool cut,
                          std::int64_t time) {
  // Only a complete line can end in the carriage return of a CRLF; at a cut, that byte would be
  // from the middle of the line.
  if (!cut && bytes.ends_with('\r')) bytes.remove_suffix(1);
  std::string text = platform::repairUtf8(bytes);
  if (cut) text += kCutMarker;
  // Counted after repair and with the marker, since a replacement character takes three bytes and
  // the text can outgrow its input.
  textBytes_ += text.size();
  lines_.push_back({core, {nextSeq_++, time, stream, std::move(text)}});
  // A line that alone exceeds maxTextBytes is removed again at once, yet its seq stays used.
  while (!lines_.empty() &&
         (lines_.size() > limits_.maxLines || textBytes_ > limits_.maxTextBytes)) {
    textBytes_ -= lines_.front().line.text.size();
    lines_.pop_front();
  }
}

std::vector<CoreOutputLine> CoreOutputRing::linesAfter(std::int64_t after,
                                                       std::size_t limit) const {
  // Seqs increase along the ring: the first line after `after` is found by bisection.
  auto first = std::partition_point(lines_.begin(), lines_.end(),
                                    [after](const Held& held) { return held.line.seq <= after; });
  std::vector<CoreOutputLine> out;
  for (auto it = first; it != lines_.end() && out.size() < limit; ++it) out.push_back(it->line);
  return out;
}

std::vector<std::string> CoreOutputRing::lastTexts(int core, std::size_t count) const {
  std::vector<std::string> out;
  // Walks back from the newest line, passing over those of the other core, so the texts are
  // collected newest first and have to be reversed.
  for (auto it = lines_.rbegin(); it != lines_.rend() && out.size() < count; ++it) {
    if (it->core == core) out.push_back(it->line.text);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

CoreOutput::CoreOutput(CoreOutputLimits limits, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(millisecondsSinceEpoch)), ring_(limits) {}

int CoreOutput::attach(platform::Process& process) {
  int core;
  {
    std::lock_guard lock(mutex_);
    core = ring_.beginCore();
    // A check older than the previous core's has run long ago.
    std::erase_if(startErrorOutput_, [core](const auto& entry) { return entry.first < core - 1; });
    // Creates the empty raw copy. `take` only adds to an entry that exists, so it has to be there
    // before the readers start.
    startErrorOutput_[core];
  }
  // The readers hold the output, not the other way round: a descendant that keeps a pipe open
  // keeps only this alive.
  auto self = shared_from_this();
  const std::pair<std::shared_ptr<platform::OutputPipe>, CoreStream> pipes[] = {
      {process.standardOutput(), CoreStream::Stdout},
      {process.standardError(), CoreStream::Stderr}};
  for (const auto& pipe : pipes) {
    if (!pipe.first) continue;
    const CoreStream stream = pipe.second;
    // Started after the lock is released, because both callbacks take it themselves.
    pipe.first->readInBackground(
        [self, core, stream](std::string_view bytes) { self->take(core, stream, bytes); },
        [self, core, stream] { self->end(core, stream); });
  }
  return core;
}

void CoreOutput::settle(int core, platform::Process& process) {
  for (const auto& pipe : {process.standardOutput(), process.standardError()}) {
    // Catching up comes before the two `end` calls, so that the last bytes still join their
    // unfinished line. The bound applies to each pipe, and the lock is not held here.
    if (pipe) pipe->catchUp(kMaxErrorOutput);
  }
  end(core, CoreStream::Stdout);
  end(core, CoreStream::Stderr);
}

std::string CoreOutput::takeStartErrorOutput(int core) {
  std::lock_guard lock(mutex_);
  auto it = startErrorOutput_.find(core);
  // A second call, or one after endStartErrorOutput, finds no entry and gives an empty string.
  if (it == startErrorOutput_.end()) return {};
  std::string bytes = std::move(it->second);
  startErrorOutput_.erase(it);
  return bytes;
}

void CoreOutput::endStartErrorOutput(int core) {
  std::lock_guard lock(mutex_);
  startErrorOutput_.erase(core);
}

std::vector<CoreOutputLine> CoreOutput::linesAfter(std::int64_t after, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  return ring_.linesAfter(after, limit);
}

std::vector<std::string> CoreOutput::lastTexts(int core, std::size_t count) const {
  std::lock_guard lock(mutex_);
  return ring_.lastTexts(core, count);
}

std::int64_t CoreOutput::lastSeq() const {
  std::lock_guard lock(mutex_);
  return ring_.lastSeq();
}

void CoreOutput::take(int core, CoreStream stream, std::string_view bytes) {
  // The clock can be supplied by the caller, so it is called before the lock is taken.
  const std::int64_t now = clock_();
  std::lock_guard lock(mutex_);
  ring_.append(core, stream, bytes, now);
  if (stream != CoreStream::Stderr) return;
  if (auto it = startErrorOutput_.find(core); it != startErrorOutput_.end()) {
    std::string& kept = it->second;
    // Keeps the beginning of the output and drops the rest: with 1,048,000 bytes held, 576 more
    // fit, and once the copy is full the substring is empty.
    kept.append(bytes.substr(0, kMaxErrorOutput - std::min(kMaxErrorOutput, kept.size())));
  }
}

void CoreOutput::end(int core, CoreStream stream) {
  const std::int64_t now = clock_();
  std::lock_guard lock(mutex_);
  ring_.finish(core, stream, now);
}

}  // namespace pelmar::core
