#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "core/core_config.h"

typedef struct _SoupSession SoupSession;

namespace pelmar::controller {

// What the core's controller says passes through it, in bytes per second.
struct Traffic {
  std::int64_t up = 0;
  std::int64_t down = 0;
  bool operator==(const Traffic&) const = default;
};

// One line of the controller's /traffic stream: {"up": N, "down": N}, both non-negative
// integers (other keys are ignored). Nothing for anything else.
std::optional<Traffic> parseTrafficLine(std::string_view line);

// Splits a byte stream into lines of at most `maxLine` bytes; a longer line is dropped whole,
// up to its end, so that a peer that never ends a line costs no more than the bound.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine) : maxLine_(maxLine) {}
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& line);
  void reset();

 private:
  std::size_t maxLine_;
  std::string pending_;
  bool dropping_ = false;
};

// Follows the /traffic stream of a core's controller (a streamed HTTP body of one JSON object
// a line), with the controller's secret as a Bearer token, and hands each reading to `report`.
// When the stream cannot be opened, is refused or ends, it opens it again after a backoff
// (0.5 s, doubling to 10 s; back to 0.5 s once a stream has given readings), until stop().
// Everything runs on the main thread's GLib context, asynchronously: the main loop never waits
// for the controller. After stop() no timer or request of the follower is left; a request that
// was under way ends with its cancellation on the next turn of the loop, and reports nothing.
class ControllerFollower {
 public:
  using Report = std::function<void(const Traffic&)>;

  // The longest line taken from the stream; real ones are about 20 bytes.
  static constexpr std::size_t kMaxLineBytes = 4096;

  explicit ControllerFollower(Report report);
  ~ControllerFollower();
  ControllerFollower(const ControllerFollower&) = delete;
  ControllerFollower& operator=(const ControllerFollower&) = delete;

  // Follows `controller` (its url must be a loopback one, as readCoreController gives), in place
  // of whatever was followed before.
  void start(const core::CoreController& controller);
  void stop();
  bool following() const { return session_ != nullptr; }
  // Whether a stream is open and has given a reading since it opened.
  bool streaming() const;

 private:
  struct Attempt;
  static void onSent(GObject* source, GAsyncResult* result, void* data);
  static void onRead(GObject* source, GAsyncResult* result, void* data);
  static int onRetry(void* data);
  static void release(Attempt* attempt);
  void connect();
  void read(Attempt& attempt);
  // The attempt is over (an error, a refusal, the end of the stream): another comes later.
  void ended(Attempt* attempt);

  Report report_;
  std::optional<core::CoreController> controller_;
  SoupSession* session_ = nullptr;
  Attempt* attempt_ = nullptr;
  unsigned retrySource_ = 0;
  unsigned backoffMs_ = 0;
  bool refusalTold_ = false;
};

}  // namespace pelmar::controller
