// Runs a program in a user namespace of its own in which no further user namespace can be made
// (user.max_user_namespaces is 0 there), as on a machine whose kernel or AppArmor policy refuses
// them to ordinary users (Ubuntu 24.04 and later, many containers). The namespace maps every
// user and group to itself, so the program may drop to an ordinary user (setpriv) and is that
// user outside too. Root only.
//
//   without_user_namespaces PROGRAM [ARGUMENTS...]
//
// Exits as the program does (128 plus the signal that ended it), 125 when the namespace cannot
// be set up. SIGTERM, SIGINT and SIGHUP are passed on to the program.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr int kCannotSetUp = 125;
volatile sig_atomic_t program = 0;

void passOn(int signal) {
  if (program > 0) kill(program, signal);
}

bool writeTo(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: without_user_namespaces PROGRAM [ARGUMENTS...]\n", stderr);
    return kCannotSetUp;
  }
  int unshared[2];
  int mapped[2];
  if (pipe2(unshared, O_CLOEXEC) != 0 || pipe2(mapped, O_CLOEXEC) != 0) return kCannotSetUp;
  struct sigaction action {};
  action.sa_handler = passOn;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);

  const pid_t child = fork();
  if (child < 0) return kCannotSetUp;
  if (child == 0) {
    // Only the parent, still in the first namespace, may map the users of the new one.
    char byte = 0;
    if (unshare(CLONE_NEWUSER) != 0) {
      std::perror("without_user_namespaces: unshare(CLONE_NEWUSER)");
      _exit(kCannotSetUp);
    }
    if (write(unshared[1], &byte, 1) != 1 || read(mapped[0], &byte, 1) != 1) _exit(kCannotSetUp);
    if (!writeTo("/proc/sys/user/max_user_namespaces", "0")) {
      std::perror("without_user_namespaces: user.max_user_namespaces");
      _exit(kCannotSetUp);
    }
    execv(argv[1], argv + 1);
    std::perror(argv[1]);
    _exit(127);
  }
  program = child;
  close(unshared[1]);
  close(mapped[0]);
  char byte = 0;
  bool ready = read(unshared[0], &byte, 1) == 1;
  const std::string proc = "/proc/" + std::to_string(child);
  ready = ready && writeTo(proc + "/uid_map", "0 0 4294967295\n") &&
          writeTo(proc + "/gid_map", "0 0 4294967295\n");
  if (ready) ready = write(mapped[1], &byte, 1) == 1;
  if (!ready) std::perror("without_user_namespaces: mapping the users");
  close(mapped[1]);

  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ready) return kCannotSetUp;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
