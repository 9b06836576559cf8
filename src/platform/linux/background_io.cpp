/*
 * Drains abandoned pipes and reaps abandoned children on one detached thread that sleeps in poll.
 * Callers append entries to a list under the mutex and then signal an eventfd; the thread moves
 * them into a list of its own, which needs no lock. An entry stays there until its pipe ends, its
 * child is reaped or an error occurs, and its descriptor is then closed.
 */
#include "platform/linux/background_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/system.h"

namespace pelmar::platform::os {

namespace {

struct Entry {
  int fd;
  pid_t pid;  // a child to reap when `fd` (its process descriptor) becomes readable; else -1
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
      incoming_.push_back(entry);
    }
    // Written after the entry is in the list, so the woken thread is sure to find it.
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
    char buffer[65536];
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        entries.insert(entries.end(), incoming_.begin(), incoming_.end());
        incoming_.clear();
      }
      // Slot 0 is the wake descriptor, so entry i is answered in slot i + 1.
      polled.assign(1, pollfd{wake_, POLLIN, 0});
      for (const Entry& entry : entries) polled.push_back(pollfd{entry.fd, POLLIN, 0});
      if (poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents != 0) {
        std::uint64_t count;
        // Resets the counter to zero; left unread, it would make every later poll return at once.
        [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
      }
      std::vector<Entry> kept;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (polled[i + 1].revents == 0) {
          kept.push_back(entry);
          continue;
        }
        bool done;
        if (entry.pid >= 0) {
          auto reaped = reapIfExited(entry.pid);
          // An error ends the entry as well; an empty result means the child still runs.
          done = !reaped || reaped->has_value();
        } else {
          // One read a round, so a busy pipe cannot hold up the others; what is left makes the
          // next poll return.
          auto n = readSome(entry.fd, buffer, sizeof buffer);
          done = !n || (n->has_value() && **n == 0);
        }
        if (done) {
          closeDescriptor(entry.fd);
        } else {
          kept.push_back(entry);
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
  if (fd >= 0) BackgroundIo::shared().add(Entry{fd, -1});
}

void reapWhenExited(pid_t pid, int pidfd) {
  if (pidfd >= 0) BackgroundIo::shared().add(Entry{pidfd, pid});
}

}  // namespace pelmar::platform::os
