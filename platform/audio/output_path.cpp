#include "platform/audio/output_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/audio/kernel_file_systems.h"

namespace platform {

namespace {

bool fail(std::string& error, const std::string& path, const std::string& reason) {
  error = "cannot write \"" + path + "\": " + reason;
  return false;
}

}  // namespace

std::string fileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool canWriteAt(const std::string& path, std::string& error) {
  // Paths arrive absolute unless the working directory could not be found
  // (it was deleted): a relative one then names no directory at all.
  if (path.empty() || path[0] != '/') {
    return fail(error, path, "the working directory it is relative to cannot be found");
  }
  struct stat target {};
  if (stat(path.c_str(), &target) == 0) {
    if (S_ISDIR(target.st_mode)) return fail(error, path, std::strerror(EISDIR));
    // A FIFO or a device would block or take the audio somewhere else.
    if (!S_ISREG(target.st_mode)) return fail(error, path, "not a regular file");
    if (access(path.c_str(), W_OK) != 0) return fail(error, path, std::strerror(errno));
    return true;
  }
  if (errno != ENOENT) return fail(error, path, std::strerror(errno));

  struct stat link {};
  if (lstat(path.c_str(), &link) == 0) {
    return fail(error, path, "a symbolic link to a file that does not exist");
  }
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (onKernelFileSystem(directory)) {
    return fail(error, path, "the kernel's proc and sysfs file systems hold no files");
  }
  if (access(directory.c_str(), W_OK | X_OK) != 0) return fail(error, path, std::strerror(errno));
  return true;
}

}  // namespace platform
