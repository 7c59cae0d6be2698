// One recording per file: a second recorder on a path that one is recording
// (a double press with a fixed file name) is turned away before it touches
// the file, instead of both writing it and both reporting a clean stop.
//
// The claim is an advisory lock (flock) held until the process ends, which
// releases it however it ends: a file left by a finished or killed
// recording is claimed again as any other. A missing file is created empty
// first, so that two recorders starting at once on a new path lock the
// same file; abandonOutput removes only a file the claim created.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/recorder/system_capture.h"
#include "platform/text/one_line.h"

namespace platform {

namespace {

// The file this process claimed. Its descriptor stays open until the
// process ends: closing it would let the lock go.
struct Claim {
  int fd = -1;
  bool created = false;
  std::string path;
};

Claim& claim() {
  static Claim held;
  return held;
}

// A recorder whose start failed removes the file it created; one that
// opened that file just before may then lock a file no longer at the path.
// A few tries on what the path names now settle it.
constexpr int kAttempts = 8;

int openForClaim(const std::string& path, bool& created) {
  // O_NONBLOCK: should a FIFO appear at the path, fail instead of hanging.
  // No O_TRUNC: the file is another recording's until the lock says not.
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NONBLOCK;
  created = true;
  int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  if (fd == -1 && errno == EEXIST) {
    created = false;
    fd = open(path.c_str(), kFlags);
  }
  return fd;
}

bool stillAtPath(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

bool claimOutput(const std::string& path, std::string& error) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool created = false;
    const int fd = openForClaim(path, created);
    if (fd == -1) {
      error = "cannot write \"" + path + "\": " + oneLine(std::strerror(errno));
      return false;
    }
    // A file system that keeps no locks (ENOLCK, EOPNOTSUPP on some network
    // ones) records as before: better two recorders than none. A file this
    // one created and lost the lock on is the winner's: it stays.
    if (flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK) {
      close(fd);
      error = "\"" + path + "\" is in use by another recording";
      return false;
    }
    if (stillAtPath(fd, path)) {
      claim() = Claim{fd, created, path};
      return true;
    }
    close(fd);
  }
  error = "cannot write \"" + path + "\": it was replaced while the recording claimed it";
  return false;
}

void abandonOutput() {
  Claim& held = claim();
  if (held.fd == -1 || !held.created) return;
  // Removed while still locked: no other recorder can be writing it.
  (void)unlink(held.path.c_str());
  held.created = false;
}

}  // namespace platform
