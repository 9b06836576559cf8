#include "os/background_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "os/system.h"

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
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

 private:
  BackgroundIo() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<Entry> entries;
    std::vector<pollfd> polled;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (Entry& entry : incoming_) entries.push_back(std::move(entry));
        incoming_.clear();
      }
      polled.assign(1, pollfd{wake_, POLLIN, 0});
      for (const Entry& entry : entries) polled.push_back(pollfd{entry.fd, POLLIN, 0});
      if (poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents != 0) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
      }
      std::vector<Entry> kept;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (polled[i + 1].revents == 0 || !entries[i].onReadable()) {
          kept.push_back(std::move(entries[i]));
        }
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
                                     auto n = readSome(fd, buffer, sizeof buffer);
                                     const bool done = !n || (n->has_value() && **n == 0);
                                     if (done) closeDescriptor(fd);
                                     return done;
                                   }});
}

void watchReadable(int fd, std::function<bool()> onReadable) {
  if (fd >= 0) BackgroundIo::shared().add(Entry{fd, std::move(onReadable)});
}

}  // namespace pelmar::platform::os
