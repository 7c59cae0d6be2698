#include "platform/pulse/server_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace platform {

namespace {

// The path of a Unix socket server address ("unix:/path", "/path", with an
// optional "{machine-id}" before it), or "" for any other kind.
std::string socketPath(std::string address) {
  if (!address.empty() && address[0] == '{') {
    const size_t end = address.find('}');
    address = end == std::string::npos ? "" : address.substr(end + 1);
  }
  if (address.rfind("unix:", 0) == 0) address = address.substr(5);
  return !address.empty() && address[0] == '/' ? address : "";
}

// True when someone listens on the socket at `path`: it takes a connection,
// or would but for its full queue. A non-blocking connect never waits.
bool listening(const std::string& path) {
  sockaddr_un socketAddress{};
  socketAddress.sun_family = AF_UNIX;
  if (path.size() >= sizeof socketAddress.sun_path) return false;
  std::memcpy(socketAddress.sun_path, path.c_str(), path.size() + 1);
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe == -1) return false;
  int result = -1;
  do {
    result =
        connect(probe, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress);
  } while (result == -1 && errno == EINTR);
  const bool heard = result == 0 || errno == EAGAIN;
  close(probe);
  return heard;
}

// Where libpulse looks: the server it tried last, those named in
// PULSE_SERVER (a list, tried in order), and the per-user socket of its
// runtime directory. The system-wide socket is only tried last, so it is
// `lastTried` when no other server was named.
std::vector<std::string> candidates(const char* lastTried) {
  std::vector<std::string> addresses;
  if (lastTried != nullptr) addresses.emplace_back(lastTried);
  if (const char* named = std::getenv("PULSE_SERVER"); named != nullptr) {
    std::istringstream list(named);
    for (std::string address; list >> address;) addresses.push_back(address);
  }
  if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime != nullptr) {
    addresses.push_back(std::string(runtime) + "/native");
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr) {
    addresses.push_back(std::string(xdg) + "/pulse/native");
  }
  return addresses;
}

}  // namespace

std::string listeningServerAddress(const char* lastTried) {
  for (const std::string& address : candidates(lastTried)) {
    const std::string path = socketPath(address);
    if (!path.empty() && listening(path)) return address;
  }
  return "";
}

}  // namespace platform
