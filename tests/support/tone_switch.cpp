#include "tests/support/tone_switch.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace test {

namespace {

int toneInputOf(const std::string& server) {
  const std::string command = "env " + server + " pactl list short sink-inputs 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  int index = -1;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    if (std::strstr(line, "module-sine.c") != nullptr) index = std::atoi(line);
  }
  pclose(pipe);
  return index;
}

}  // namespace

ToneSwitch::ToneSwitch(const std::string& cliSocket, const std::string& toneServer)
    : toneInput_(toneInputOf(toneServer)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (cliSocket.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, cliSocket.c_str(), cliSocket.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

ToneSwitch::~ToneSwitch() {
  if (fd_ >= 0) close(fd_);
}

// The command line answers a successful mute with nothing; the listing
// after it answers once the mute is done.
ToneSwitch::Clock::time_point ToneSwitch::set(bool muted, Clock::duration& took) {
  std::ostringstream command;
  command << "set-sink-input-mute " << toneInput_ << ' ' << (muted ? 1 : 0) << "\nlist-samples\n";
  const std::string bytes = command.str();
  const Clock::time_point sent = Clock::now();
  took = Clock::duration::max();
  if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return sent;
  std::string reply;
  char buffer[256];
  while (reply.find("available.\n") == std::string::npos) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got <= 0) return sent;
    reply.append(buffer, static_cast<size_t>(got));
  }
  took = Clock::now() - sent;
  return sent;
}

}  // namespace test
