#include "grant/tun_grant.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace pelmar::grant {

namespace {

constexpr mode_t kGrantedMode = 04755;

// The path as it can stand in one line: control characters become \xNN.
std::string shown(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

GrantOutcome refused(int status, const std::string& why) {
  return {status, "拒绝授权：" + why};
}

GrantOutcome failed(const std::string& what, int error) {
  return {kChangeFailed, "授权失败：" + what + "：" + std::strerror(error)};
}

// Refusals for what lstat or fstat found; nothing when the file may be granted.
std::optional<GrantOutcome> refusal(const struct stat& info, uid_t caller,
                                    const std::string& path) {
  if (S_ISLNK(info.st_mode)) return refused(kRefusedFile, shown(path) + " 是符号链接");
  if (!S_ISREG(info.st_mode)) return refused(kRefusedFile, shown(path) + " 不是普通文件");
  const bool alreadyGranted = info.st_uid == 0 && (info.st_mode & 07777) == kGrantedMode;
  if (info.st_uid != caller && !alreadyGranted) {
    return refused(kRefusedFile, shown(path) + " 不属于用户 " + std::to_string(caller));
  }
  return std::nullopt;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<uid_t> parseCallerUid(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  constexpr auto kNoUid = std::numeric_limits<uid_t>::max();
  unsigned long long uid = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    uid = uid * 10 + static_cast<unsigned>(*c - '0');
    if (uid >= kNoUid) return std::nullopt;
  }
  return static_cast<uid_t>(uid);
}

GrantOutcome grantTunRights(const std::vector<std::string>& arguments, const char* callerUid,
                            const BeforeChange& beforeChange) {
  if (arguments.size() != 1) {
    return refused(kBadArguments, "需要恰好一个参数：核心程序的绝对路径");
  }
  const std::string& path = arguments.front();
  if (path.empty()) return refused(kBadArguments, "路径为空");
  if (path.front() != '/') return refused(kBadArguments, shown(path) + " 不是绝对路径");
  // No argument can hold a NUL; a caller of this function could, and the system would read less.
  if (path.find('\0') != std::string::npos) return refused(kBadArguments, "路径含有 NUL 字符");
  const auto caller = parseCallerUid(callerUid);
  if (!caller) {
    return refused(kBadCaller, callerUid == nullptr
                                   ? "缺少 PKEXEC_UID，须经 pkexec 运行"
                                   : "PKEXEC_UID 不是有效的用户编号：" + shown(callerUid));
  }

  // Looking first keeps a device from ever being opened (opening one can have effects of its
  // own); what the open descriptor shows decides.
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return refused(kRefusedFile, shown(path) + " 不存在");
    return failed("无法读取 " + shown(path) + " 的属性", errno);
  }
  if (auto refusedHere = refusal(info, *caller, path)) return *refusedHere;

  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return refused(kRefusedFile, shown(path) + " 是符号链接");
    if (errno == ENOENT) return refused(kRefusedFile, shown(path) + " 不存在");
    return failed("无法打开 " + shown(path), errno);
  }
  const Descriptor file(fd);
  if (fstat(file.get(), &info) != 0) return failed("无法读取 " + shown(path) + " 的属性", errno);
  if (auto refusedHere = refusal(info, *caller, path)) return *refusedHere;

  if (beforeChange) beforeChange();

  if (info.st_uid == 0 && (info.st_mode & 07777) == kGrantedMode) return {};
  // The owner first: a change of owner clears the set-user-ID bit.
  if (fchown(file.get(), 0, static_cast<gid_t>(-1)) != 0) {
    return failed("无法将 " + shown(path) + " 设为 root 所有", errno);
  }
  if (fchmod(file.get(), kGrantedMode) != 0) {
    return failed("无法为 " + shown(path) + " 设置 setuid 位", errno);
  }
  return {};
}

}  // namespace pelmar::grant
