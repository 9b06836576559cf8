/*
 * Hands descriptors to one detached thread that waits on them and runs their callbacks. Callers
 * queue entries under a mutex and bump an event counter to interrupt the wait; the thread then
 * moves the queue into a list only it touches. An entry leaves that list when its callback returns
 * true.
 */
#include "os/background_io.h"

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "system/system.h"

namespace pelmar::platform::os {

namespace {

struct Entry {
  int fd;
  std::function<bool()> onReadable;  // true once the entry is done with
};

class BackgroundIo {
 public:
  static BackgroundIo& shared() {
    // Never destroyed: the thread may still be serving descriptors while the process exits.
    static BackgroundIo* instance = new BackgroundIo;
    return *instance;
  }

  void add(Entry entry) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(entry));
    }
    (void)system::bumpEventCounter(wake_);
  }

 private:
  BackgroundIo() : wake_(system::makeEventCounter().value_or(-1)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<Entry> entries;
    std::vector<int> watched;
    for (;;) {
      {
        // Held only for the move, so a callback can itself add an entry, which joins in the next
        // round.
        std::lock_guard lock(mutex_);
        for (Entry& entry : incoming_) entries.push_back(std::move(entry));
        incoming_.clear();
      }
      // The counter takes slot 0, shifting entries by one: descriptors 7 and 9 give {wake_, 7, 9},
      // so entry 1 is answered at index 2.
      watched.assign(1, wake_);
      for (const Entry& entry : entries) watched.push_back(entry.fd);
      auto readable = system::waitReadable(watched, std::chrono::milliseconds(-1));
      if (!readable) continue;
      if ((*readable)[0]) {
        char count[sizeof(std::uint64_t)];
        (void)system::readSome(wake_, count, sizeof count);
      }
      std::vector<Entry> kept;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // Short-circuiting leaves the callback of an unreadable entry uncalled and keeps the
        // entry.
        if (!(*readable)[i + 1] || !entries[i].onReadable()) kept.push_back(std::move(entries[i]));
      }
      entries.swap(kept);
    }
  }

  int wake_;
  std::mutex mutex_;
  std::vector<Entry> incoming_;
};

}  // namespace

void discardUntilEndOfFile(int fd) {
  if (fd < 0) return;
  BackgroundIo::shared().add(Entry{fd, [fd] {
                                     char buffer[65536];
                                     auto n = system::readSome(fd, buffer, sizeof buffer);
                                     // A failed read ends the entry as end of file does; an empty
                                     // inner value keeps it.
                                     const bool done = !n || (n->has_value() && **n == 0);
                                     if (done) system::closeDescriptor(fd);
                                     return done;
                                   }});
}

void watchReadable(int fd, std::function<bool()> onReadable) {
  if (fd >= 0) BackgroundIo::shared().add(Entry{fd, std::move(onReadable)});
}

}  // namespace pelmar::platform::os
