/*
 * Reads a core's /traffic stream through libsoup and turns each usable line into one call of the
 * report. start() makes the session and the first attempt; from there control passes between
 * callbacks, from onSent to read() to onRead and back to read(), until ended() arms the timer
 * whose onRetry connects again. An Attempt belongs to its pending asynchronous call, so stop()
 * only detaches and cancels it, and the callback that follows frees it. That is why the callbacks
 * check attempt->owner before they touch the follower.
 */
#include "controller/controller_follower.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/value_json.h"
#include "system/log.h"

namespace pelmar::controller {

namespace {

constexpr unsigned kFirstBackoffMs = 500;
constexpr unsigned kLongestBackoffMs = 10'000;
// A controller that accepts the connection and then says nothing is given up on after this
// long; a live one writes every second.
constexpr unsigned kSilenceSeconds = 5;

// The unsigned test comes first because is_number_integer() holds for unsigned numbers too. The
// range check must precede the cast: 9223372036854775808 is one past the signed maximum and would
// turn negative. A fraction such as 1.5 is neither kind, and -1 fails the sign check.
std::optional<std::int64_t> countOf(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (!found->is_number_integer()) return std::nullopt;
  const auto value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Traffic> parseTrafficLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  const auto json = platform::parseJson(line);
  if (!json || !json->is_object()) return std::nullopt;
  const auto up = countOf(*json, "up");
  const auto down = countOf(*json, "down");
  if (!up || !down) return std::nullopt;
  return Traffic{*up, *down};
}

// Lines may be split anywhere between calls. With maxLine_ 4, feeding "ab" and then "cde\nxy\n"
// makes 2 + 3 = 5 bytes, so the first line is dropped up to its newline and only "xy" is handed
// on. The view given to `line` points into pending_ and is valid only during that call.
void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& line) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    if (!dropping_) {
      // Checked before appending, so pending_ never grows past maxLine_; a line of exactly
      // maxLine_ bytes still passes.
      if (pending_.size() + part.size() > maxLine_) {
        pending_.clear();
        dropping_ = true;
      } else {
        pending_.append(part);
      }
    }
    // The unfinished part waits in pending_ for the next call. Going on would also compute npos +
    // 1, which is 0, and the loop would never end.
    if (end == std::string_view::npos) return;
    if (!dropping_) line(pending_);
    pending_.clear();
    dropping_ = false;
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::reset() {
  pending_.clear();
  dropping_ = false;
}

// One request for the stream and its body. It lives until its last callback has run, which a
// cancellation brings about too; `owner` is cleared when the follower lets it go.
struct ControllerFollower::Attempt {
  ControllerFollower* owner;
  GCancellable* cancellable = g_cancellable_new();
  SoupMessage* message = nullptr;
  GInputStream* body = nullptr;
  // Kept in the attempt because the asynchronous read writes here after read() has returned.
  std::array<char, 4096> buffer{};
  LineSplitter lines{kMaxLineBytes};
  bool gaveReadings = false;
};

ControllerFollower::ControllerFollower(Report report) : report_(std::move(report)) {}

ControllerFollower::~ControllerFollower() {
  stop();
}

bool ControllerFollower::streaming() const {
  return attempt_ != nullptr && attempt_->gaveReadings;
}

void ControllerFollower::start(const core::CoreController& controller) {
  stop();
  controller_ = controller;
  refusalTold_ = false;
  backoffMs_ = kFirstBackoffMs;
  // Straight to the loopback address: a proxy of the desktop's (possibly this very core) must
  // never stand between the host and its core.
  session_ = soup_session_new_with_options("proxy-resolver", nullptr, "timeout", kSilenceSeconds,
                                           "max-conns-per-host", 1, nullptr);
  connect();
}

// The attempt isn't deleted here: its pending call still holds the pointer, and the callback frees
// it on finding no owner. The timer must go too, since onRetry would otherwise use the follower
// without a session. Calling this when nothing is followed does nothing harmful, as each step has
// its own guard.
void ControllerFollower::stop() {
  if (attempt_ != nullptr) {
    attempt_->owner = nullptr;
    g_cancellable_cancel(attempt_->cancellable);
    attempt_ = nullptr;
  }
  if (retrySource_ != 0) {
    g_source_remove(retrySource_);
    retrySource_ = 0;
  }
  if (session_ != nullptr) {
    soup_session_abort(session_);
    g_clear_object(&session_);
  }
  controller_.reset();
}

// Needs controller_ and session_ set and no attempt under way, which start() and ended() see to.
void ControllerFollower::connect() {
  const std::string url = controller_->url + "/traffic";
  SoupMessage* message = soup_message_new("GET", url.c_str());
  if (message == nullptr) {
    // Not a URL at all: nothing will make it one, so there is nothing to retry.
    PELMAR_LOG(Warning, "pelmar: the core's controller address %s is not usable",
               controller_->url.c_str());
    return;
  }
  SoupMessageHeaders* headers = soup_message_get_request_headers(message);
  if (!controller_->secret.empty()) {
    const std::string authorization = "Bearer " + controller_->secret;
    soup_message_headers_replace(headers, "Authorization", authorization.c_str());
  }
  attempt_ = new Attempt{this};
  attempt_->message = message;
  soup_session_send_async(session_, message, G_PRIORITY_DEFAULT, attempt_->cancellable, onSent,
                          attempt_);
}

// Called once for each attempt, from its last callback; the caller must not touch the attempt
// afterwards. The body may still be null here.
void ControllerFollower::release(Attempt* attempt) {
  g_clear_object(&attempt->body);
  g_clear_object(&attempt->message);
  g_clear_object(&attempt->cancellable);
  delete attempt;
}

void ControllerFollower::onSent(GObject* source, GAsyncResult* result, void* data) {
  auto* attempt = static_cast<Attempt*>(data);
  g_autoptr(GError) error = nullptr;
  // Finished before the owner is checked, so that a body which arrived despite stop() is stored
  // and then freed by release(). A body means only that a response came; its status is tested
  // separately.
  attempt->body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  ControllerFollower* owner = attempt->owner;
  if (owner == nullptr) return release(attempt);
  if (attempt->body == nullptr) return owner->ended(attempt);
  const unsigned status = soup_message_get_status(attempt->message);
  if (status != SOUP_STATUS_OK) {
    if ((status == SOUP_STATUS_UNAUTHORIZED || status == SOUP_STATUS_FORBIDDEN) &&
        !owner->refusalTold_) {
      // Said once for each core: the secret itself is never written anywhere.
      owner->refusalTold_ = true;
      PELMAR_LOG(Warning, "pelmar: the core's controller at %s does not accept its secret (%u)",
                 owner->controller_->url.c_str(), status);
    }
    return owner->ended(attempt);
  }
  owner->read(*attempt);
}

void ControllerFollower::read(Attempt& attempt) {
  g_input_stream_read_async(attempt.body, attempt.buffer.data(), attempt.buffer.size(),
                            G_PRIORITY_DEFAULT, attempt.cancellable, onRead, &attempt);
}

void ControllerFollower::onRead(GObject* source, GAsyncResult* result, void* data) {
  auto* attempt = static_cast<Attempt*>(data);
  g_autoptr(GError) error = nullptr;
  const gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  ControllerFollower* owner = attempt->owner;
  if (owner == nullptr) return release(attempt);
  // Zero is the end of the stream and a negative count an error or timeout; both lead to a retry.
  if (count <= 0) return owner->ended(attempt);
  attempt->lines.feed({attempt->buffer.data(), static_cast<std::size_t>(count)},
                      [attempt](std::string_view line) {
                        if (auto traffic = parseTrafficLine(line)) {
                          // Set before the report runs, so that streaming() is already true if the
                          // report asks. The owner is tested again for each line, since a report
                          // that calls stop() must get none of the lines left in the same chunk.
                          attempt->gaveReadings = true;
                          if (attempt->owner != nullptr) attempt->owner->report_(*traffic);
                        }
                      });
  // The report may have stopped the follower; no read of this attempt is under way then.
  if (attempt->owner == nullptr) return release(attempt);
  owner->read(*attempt);
}

// The delay is used first and doubled afterwards: failures in a row wait 500, 1000, 2000, 4000,
// 8000 and then 10000 ms, as 16000 is capped. attempt_ is cleared before the release so that it
// never points to freed memory.
void ControllerFollower::ended(Attempt* attempt) {
  if (attempt->gaveReadings) backoffMs_ = kFirstBackoffMs;
  attempt_ = nullptr;
  release(attempt);
  retrySource_ = g_timeout_add(backoffMs_, onRetry, this);
  backoffMs_ = std::min(backoffMs_ * 2, kLongestBackoffMs);
}

int ControllerFollower::onRetry(void* data) {
  auto* follower = static_cast<ControllerFollower*>(data);
  // The source goes away with this return, so its ID is forgotten first; stop() would otherwise
  // try to remove a source that no longer exists.
  follower->retrySource_ = 0;
  follower->connect();
  return G_SOURCE_REMOVE;
}

}  // namespace pelmar::controller
