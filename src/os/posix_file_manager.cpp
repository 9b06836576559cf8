/*
 * File operations whose failures mostly come back as an errno value with the call and path it
 * concerns. The simpler ones use the error_code overloads of std::filesystem and pass the outcome
 * through fromErrorCode; others hand over to the helpers of os/system.h. Replacing a file and
 * moving one aside are built here from several of those helpers, and there the order of the steps
 * matters.
 */
#include "os/posix_file_manager.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "os/system.h"

namespace pelmar::platform::os {

namespace fs = std::filesystem;

namespace {

Status fromErrorCode(const std::error_code& ec, const char* call, const std::string& path) {
  if (!ec) return ok();
  // Only these two categories carry errno values; a number from another one would be misread as an
  // errno, so it becomes EIO.
  const int code =
      ec.category() == std::generic_category() || ec.category() == std::system_category()
          ? ec.value()
          : EIO;
  return std::unexpected(posixError(code, call, path));
}

}  // namespace

bool PosixFileManager::fileExistsAtPath(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // Follows symbolic links, so a dangling link counts as absent here, although removeItem and
  // copyItem look at the link itself. An error also gives false.
  return fs::exists(fs::path(path), ec);
}

Status PosixFileManager::createDirectory(const std::string& path, bool withIntermediates) {
  std::error_code ec;
  if (withIntermediates) {
    // A directory that already exists is no error in either branch; without intermediates, a
    // missing parent is.
    fs::create_directories(path, ec);
  } else {
    fs::create_directory(path, ec);
  }
  return fromErrorCode(ec, "mkdir", path);
}

Status PosixFileManager::removeItem(const std::string& path) {
  std::error_code ec;
  // Tested first because remove_all treats a missing path as success. symlink_status does not
  // follow the link, so a dangling link can still be removed.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return std::unexpected(posixError(ENOENT, "remove", path));
  }
  fs::remove_all(path, ec);
  return fromErrorCode(ec, "remove", path);
}

Status PosixFileManager::copyItem(const std::string& from, const std::string& to) {
  std::error_code ec;
  // Any existing target is refused, even a dangling link; a recursive copy would otherwise merge
  // into a directory that is already there.
  if (fs::exists(fs::symlink_status(to, ec))) {
    return std::unexpected(posixError(EEXIST, "copy", to));
  }
  // Follows links, so a link to a device is judged by the device.
  const fs::file_status source = fs::status(from, ec);
  if (ec) return fromErrorCode(ec, "copy", from);
  if (!fs::is_regular_file(source) && !fs::is_directory(source)) {
    // Devices, sockets and pipes are no executables to install; copying one would block or fail.
    return std::unexpected(posixError(ENOTSUP, "copy", from));
  }
  // Links are recreated as links, both for `from` itself and inside a tree, instead of copying
  // what they point to.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return fromErrorCode(ec, "copy", from);
}

Status PosixFileManager::setPosixPermissions(const std::string& path, unsigned mode) {
  return changeMode(path, mode);
}

Result<FileAttributes> PosixFileManager::attributesOfItem(const std::string& path) {
  return os::fileAttributes(path);
}

Result<FileCapabilities> PosixFileManager::capabilitiesOfItem(const std::string& path) {
  return os::fileCapabilities(path);
}

Result<bool> PosixFileManager::honorsPrivileges(const std::string& path) {
  return os::fileSystemHonorsPrivileges(path);
}

std::string PosixFileManager::currentDirectoryPath() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::vector<std::string> PosixFileManager::applicationSupportDirectories() {
  for (const char* variable : {"XDG_DATA_HOME", "HOME"}) {
    const char* value = std::getenv(variable);
    // An unset, empty or relative value is passed over. With only HOME=/home/user set, the result
    // is /home/user/.local/share.
    if (value == nullptr || value[0] != '/') continue;
    std::string dir(value);
    if (std::string(variable) == "HOME") dir += "/.local/share";
    return {dir};
  }
  return {};
}

Status PosixFileManager::removeExtendedAttribute(const std::string& path, const std::string& name) {
  return os::removeExtendedAttribute(path, name);
}

Result<std::string> PosixFileManager::contentsOfRegularFile(const std::string& path,
                                                            std::size_t maxBytes) {
  return readRegularFile(path, maxBytes);
}

Status PosixFileManager::replaceFileAtomically(const std::string& path, std::string_view bytes,
                                               unsigned mode) {
  // The temporary file shares the target's directory, since rename cannot cross file systems.
  // Until the rename below, the old file stays untouched.
  auto temporary = makeTemporaryFile(path + ".");
  if (!temporary) return std::unexpected(temporary.error());
  const auto& [fd, temporaryPath] = *temporary;
  // Errors of the descriptor calls name the file they were about.
  auto about = [&](const Error& error) {
    return std::unexpected(posixError(static_cast<int>(error.code), error.call, temporaryPath));
  };
  // Each step runs only if the one before succeeded, so `done` keeps the first failure. The mode
  // is set before any byte is written, so the contents never sit under other permissions.
  Status done = changeDescriptorMode(fd, mode);
  if (done) done = writeAll(fd, bytes);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (done) done = syncDescriptor(fd);
  if (!done) {
    closeDescriptor(fd);
  } else {
    // Checked, since close can report a late write error; on the failure path above, the earlier
    // error is the one to keep.
    done = closeFile(fd);
  }
  if (!done) {
    (void)removeFile(temporaryPath);
    return about(done.error());
  }
  if (Status renamed = renamePath(temporaryPath, path); !renamed) {
    (void)removeFile(temporaryPath);
    return std::unexpected(posixError(static_cast<int>(renamed.error().code), "rename", path));
  }
  // Syncing the directory makes the rename itself last through a crash. A bare name such as
  // "settings.json" has an empty parent, hence ".". The result is ignored because the new file is
  // already in place.
  const fs::path directory = fs::path(path).parent_path();
  (void)syncDirectory(directory.empty() ? "." : directory.string());
  return ok();
}

Result<std::string> PosixFileManager::moveItemAside(const std::string& path,
                                                    const std::string& suffix) {
  const std::string base = path + suffix;
  std::string candidate = base;
  for (int n = 2;; ++n) {
    // The rename itself detects a taken name, so nothing can slip in between a check and the move.
    // For "db" and ".bad" the candidates are "db.bad", "db.bad-2", "db.bad-3" and so on; any error
    // but EEXIST ends the search.
    Status moved = renameWithoutReplacing(path, candidate);
    if (moved) return candidate;
    if (moved.error().code != EEXIST) {
      return std::unexpected(posixError(static_cast<int>(moved.error().code), "rename", path));
    }
    candidate = base + "-" + std::to_string(n);
  }
}

}  // namespace pelmar::platform::os
