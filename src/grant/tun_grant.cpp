#include "grant/tun_grant.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace pelmar::grant {

namespace {

constexpr const char* kCapabilityAttribute = "security.capability";
// The kernel's layout of that attribute (linux/capability.h): a little-endian word holding the
// revision and the effective flag, then permitted and inheritable words, low half first.
constexpr std::uint32_t kRevisionMask = 0xFF000000;
constexpr std::uint32_t kRevision1 = 0x01000000;  // one pair of words
constexpr std::uint32_t kRevision2 = 0x02000000;  // two pairs
constexpr std::uint32_t kRevision3 = 0x03000000;  // two pairs and the namespace's root uid
constexpr std::uint32_t kEffectiveFlag = 0x000001;

struct CapabilitySet {
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;
  bool effective = false;
  bool operator==(const CapabilitySet&) const = default;
};

constexpr CapabilitySet kGrantedSet{kGrantedCapabilities, 0, true};

void putWord(std::string& out, std::uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((word >> shift) & 0xFF);
}

std::uint32_t wordAt(const std::string& bytes, std::size_t index) {
  std::uint32_t word = 0;
  for (int i = 3; i >= 0; --i) {
    word = (word << 8) | static_cast<unsigned char>(bytes[index * 4 + static_cast<unsigned>(i)]);
  }
  return word;
}

// Revision 2 is what the kernel itself keeps for a file outside a user namespace, and what it
// answers when asked; libcap writes the same.
std::string capabilityAttribute(const CapabilitySet& set) {
  std::string out;
  putWord(out, kRevision2 | (set.effective ? kEffectiveFlag : 0));
  putWord(out, static_cast<std::uint32_t>(set.permitted));
  putWord(out, static_cast<std::uint32_t>(set.inheritable));
  putWord(out, static_cast<std::uint32_t>(set.permitted >> 32));
  putWord(out, static_cast<std::uint32_t>(set.inheritable >> 32));
  return out;
}

std::optional<CapabilitySet> decodeCapabilityAttribute(const std::string& value) {
  if (value.size() < 4) return std::nullopt;
  const std::uint32_t magic = wordAt(value, 0);
  const std::uint32_t revision = magic & kRevisionMask;
  const std::size_t words = revision == kRevision1   ? 3
                            : revision == kRevision2 ? 5
                            : revision == kRevision3 ? 6
                                                     : 0;
  if (words == 0 || value.size() != words * 4) return std::nullopt;
  CapabilitySet set;
  set.effective = (magic & kEffectiveFlag) != 0;
  set.permitted = wordAt(value, 1);
  set.inheritable = wordAt(value, 2);
  if (revision != kRevision1) {
    set.permitted |= std::uint64_t{wordAt(value, 3)} << 32;
    set.inheritable |= std::uint64_t{wordAt(value, 4)} << 32;
  }
  return set;
}

// The file's capabilities: an empty set when it has none, nothing when they cannot be read.
std::optional<CapabilitySet> capabilitiesOf(int fd) {
  char buffer[64];
  const ssize_t size = fgetxattr(fd, kCapabilityAttribute, buffer, sizeof buffer);
  if (size < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return CapabilitySet{};
    return std::nullopt;
  }
  return decodeCapabilityAttribute(std::string(buffer, static_cast<std::size_t>(size)));
}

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

bool alreadyGranted(const struct stat& info, int fd) {
  return info.st_uid == 0 && (info.st_mode & 07777) == kGrantedMode &&
         capabilitiesOf(fd) == kGrantedSet;
}

// Refusals for what fstatat or fstat found; nothing when the file may be granted.
std::optional<GrantOutcome> refusal(const struct stat& info, uid_t caller,
                                    const std::string& path) {
  if (S_ISLNK(info.st_mode)) return refused(kRefusedFile, shown(path) + " 是符号链接");
  if (!S_ISREG(info.st_mode)) return refused(kRefusedFile, shown(path) + " 不是普通文件");
  if (info.st_uid != caller && info.st_uid != 0) {
    return refused(kRefusedFile, shown(path) + " 不属于用户 " + std::to_string(caller));
  }
  return std::nullopt;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int openRetrying(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(folder, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Copies everything from `from` to `to`, from the start of each; false with EFBIG as soon as
// more than `limit` bytes were copied.
bool copyContent(int from, int to, std::uint64_t limit) {
  off_t in = 0;
  off_t out = 0;
  const auto pastLimit = [&] {
    if (static_cast<std::uint64_t>(out) <= limit) return false;
    errno = EFBIG;
    return true;
  };
  for (;;) {
    // One byte past the limit is enough to tell that the file is beyond it.
    const std::uint64_t left = limit + 1 - static_cast<std::uint64_t>(out);
    const ssize_t n =
        copy_file_range(from, &in, to, &out, std::min<std::uint64_t>(left, 1 << 30), 0);
    if (n > 0) {
      if (pastLimit()) return false;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;  // not for these two files: copy through a buffer from where it stopped
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = pread(from, buffer, sizeof buffer, in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    in += n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = pwrite(to, buffer + done, static_cast<std::size_t>(n - done), out);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
      out += w;
    }
    if (pastLimit()) return false;
  }
}

// A new file in `folder` for the copy, with a name only once it is whole: O_TMPFILE where the
// file system has it, otherwise an exclusive name that is removed again on failure.
class NewFile {
 public:
  NewFile(int folder, const std::string& name) : folder_(folder) {
    fd_ = openRetrying(folder, ".", O_TMPFILE | O_RDWR, 0700);
    if (fd_ >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return;
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      temporary_ = "." + name + ".grant-" + randomSuffix();
      fd_ = openRetrying(folder, temporary_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW, 0700);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) temporary_.clear();
  }
  ~NewFile() {
    if (!temporary_.empty()) unlinkat(folder_, temporary_.c_str(), 0);
    if (fd_ >= 0) close(fd_);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int get() const { return fd_; }

  // Gives the file a temporary name in the folder (it has one already without O_TMPFILE).
  bool name(const std::string& name) {
    if (!temporary_.empty()) return true;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string candidate = "." + name + ".grant-" + randomSuffix();
      // Root may link a descriptor by itself (CAP_DAC_READ_SEARCH).
      if (linkat(fd_, "", folder_, candidate.c_str(), AT_EMPTY_PATH) == 0) {
        temporary_ = candidate;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
  }

  // Moves the file to `name`, over whatever is there.
  bool renameTo(const std::string& name) {
    if (renameat(folder_, temporary_.c_str(), folder_, name.c_str()) != 0) return false;
    temporary_.clear();
    return true;
  }

 private:
  static std::string randomSuffix() {
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      const auto mixed = static_cast<unsigned long>(getpid()) * 2654435761UL;
      std::memcpy(bytes, &mixed, sizeof bytes < sizeof mixed ? sizeof bytes : sizeof mixed);
    }
    std::string out;
    for (unsigned char b : bytes) out += "0123456789abcdefghijklmnopqrstuv"[b & 31];
    return out;
  }

  int folder_;
  int fd_ = -1;
  std::string temporary_;
};

std::optional<uid_t> callerOf(const CallerEnvironment& environment, GrantOutcome& refusedCaller) {
  const bool fromPkexec = environment.pkexecUid != nullptr;
  const char* value = fromPkexec ? environment.pkexecUid : environment.sudoUid;
  if (value == nullptr) {
    refusedCaller = refused(kBadCaller, "缺少 PKEXEC_UID 和 SUDO_UID，须经 pkexec 或 sudo 运行");
    return std::nullopt;
  }
  auto caller = parseCallerUid(value);
  if (!caller) {
    refusedCaller = refused(kBadCaller, std::string(fromPkexec ? "PKEXEC_UID" : "SUDO_UID") +
                                            " 不是有效的用户编号：" + shown(value));
  }
  return caller;
}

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

GrantOutcome grantTunRights(const std::vector<std::string>& arguments,
                            const CallerEnvironment& callerEnvironment,
                            const BeforeChange& beforeChange) {
  if (arguments.size() != 1) {
    return refused(kBadArguments, "需要恰好一个参数：核心程序的绝对路径");
  }
  const std::string& path = arguments.front();
  if (path.empty()) return refused(kBadArguments, "路径为空");
  if (path.front() != '/') return refused(kBadArguments, shown(path) + " 不是绝对路径");
  // No argument can hold a NUL; a caller of this function could, and the system would read less.
  if (path.find('\0') != std::string::npos) return refused(kBadArguments, "路径含有 NUL 字符");
  GrantOutcome refusedCaller;
  const auto caller = callerOf(callerEnvironment, refusedCaller);
  if (!caller) return refusedCaller;

  const std::size_t slash = path.rfind('/');
  const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return refused(kRefusedFile, shown(path) + " 不是普通文件");
  }
  const Descriptor folder(openRetrying(AT_FDCWD, folderPath.c_str(), O_RDONLY | O_DIRECTORY));
  if (folder.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return refused(kRefusedFile, shown(path) + " 不存在");
    return failed("无法打开 " + shown(folderPath), errno);
  }

  // Looking first keeps a device from ever being opened (opening one can have effects of its
  // own); what the open descriptor shows decides.
  struct stat info {};
  if (fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return refused(kRefusedFile, shown(path) + " 不存在");
    return failed("无法读取 " + shown(path) + " 的属性", errno);
  }
  if (auto refusedHere = refusal(info, *caller, path)) return *refusedHere;

  const Descriptor file(
      openRetrying(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ELOOP) return refused(kRefusedFile, shown(path) + " 是符号链接");
    if (errno == ENOENT) return refused(kRefusedFile, shown(path) + " 不存在");
    return failed("无法打开 " + shown(path), errno);
  }
  if (fstat(file.get(), &info) != 0) return failed("无法读取 " + shown(path) + " 的属性", errno);
  if (auto refusedHere = refusal(info, *caller, path)) return *refusedHere;

  // On a nosuid mount the kernel ignores file capabilities as it ignores set-user-ID bits: a
  // grant there would take the file from the user and give the core nothing.
  struct statvfs fileSystem {};
  if (fstatvfs(file.get(), &fileSystem) != 0) {
    return failed("无法读取 " + shown(path) + " 所在文件系统的属性", errno);
  }
  if ((fileSystem.f_flag & ST_NOSUID) != 0) {
    return refused(kRefusedFile, shown(path) + " 所在的文件系统以 nosuid 挂载，不授予任何权限");
  }
  if (alreadyGranted(info, file.get())) return {};
  // A root-owned file that is not exactly this grant (root's own program, a core granted the
  // old way) is never touched for anyone but root.
  if (info.st_uid == 0 && *caller != 0) {
    return refused(kRefusedFile, shown(path) + " 不属于用户 " + std::to_string(*caller));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxCoreSize) {
    return refused(kRefusedFile, shown(path) + " 有 " + std::to_string(info.st_size) +
                                     " 字节，超过核心程序的上限 " +
                                     std::to_string(kMaxCoreSize >> 20) + " MiB");
  }

  if (beforeChange) beforeChange();

  // The user may still hold a descriptor or a writable shared mapping of the file: the grant
  // goes to a copy that only root has ever held, so neither reaches the privileged file.
  NewFile copy(folder.get(), name);
  if (copy.get() < 0) return failed("无法在 " + shown(folderPath) + " 中创建副本", errno);
  if (!copyContent(file.get(), copy.get(), kMaxCoreSize)) {
    if (errno == EFBIG) {
      return refused(kRefusedFile, shown(path) + " 在复制期间超过核心程序的上限 " +
                                       std::to_string(kMaxCoreSize >> 20) + " MiB");
    }
    return failed("无法复制 " + shown(path), errno);
  }
  // The owner and group first: a change of owner clears the capabilities.
  if (fchown(copy.get(), 0, info.st_gid) != 0) {
    return failed("无法设定 " + shown(path) + " 的属主", errno);
  }
  if (fchmod(copy.get(), kGrantedMode) != 0) {
    return failed("无法设定 " + shown(path) + " 的权限", errno);
  }
  const std::string attribute = capabilityAttribute(kGrantedSet);
  if (fsetxattr(copy.get(), kCapabilityAttribute, attribute.data(), attribute.size(), 0) != 0) {
    return failed("无法为 " + shown(path) + " 设置文件能力", errno);
  }
  if (fsync(copy.get()) != 0) return failed("无法写入 " + shown(path) + " 的副本", errno);
  if (!copy.name(name)) return failed("无法在 " + shown(folderPath) + " 中创建副本", errno);

  // The name must still hold the file that was checked; whatever took its place is left alone.
  struct stat now {};
  if (fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != info.st_dev || now.st_ino != info.st_ino) {
    return refused(kRefusedFile, shown(path) + " 在授权期间被替换");
  }
  if (!copy.renameTo(name)) return failed("无法替换 " + shown(path), errno);
  // The rename is in place either way; syncing the folder makes it last through a crash.
  (void)fsync(folder.get());
  return {};
}

}  // namespace pelmar::grant
