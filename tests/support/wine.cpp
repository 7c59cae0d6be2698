#include "tests/support/wine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tests/support/child_process.h"

namespace test {

namespace {

// `name` if an executable file of that name is in PATH, else `fallback`
// if it is one, else empty.
std::string findProgram(const std::string& name, const std::string& fallback) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "";
  for (size_t start = 0; start < dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return access(fallback.c_str(), X_OK) == 0 ? fallback : "";
}

// Debian's wine64 package puts its programs in /usr/lib/wine; the commands
// in /usr/bin (wine, wineserver) come with the wine package, a
// recommendation only. A PATH entry wins so that another Wine can be tried.
std::string wineserver() {
  static const std::string found = findProgram("wineserver", "/usr/lib/wine/wineserver");
  return found;
}

std::string quoted(const std::string& text) {
  std::string result = "'";
  for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

}  // namespace

Wine::Wine(std::string prefix) : prefix_(std::move(prefix)) {}

std::string Wine::loader() {
  static const std::string found = findProgram("wine64", "/usr/lib/wine/wine64");
  return found;
}

std::string Wine::unavailable() {
  return loader().empty() ? "wine64 is not installed (Debian: apt-get install wine64)" : "";
}

std::vector<std::string> Wine::environment() const {
  return {"WINEPREFIX=" + prefix_, "WINEDEBUG=-all",
          "WINEDLLOVERRIDES=mscoree,mshtml=", "LC_ALL=C.UTF-8", "DISPLAY="};
}

int Wine::run(const std::string& command) const {
  std::string line = "env";
  for (const std::string& entry : environment()) line += " " + quoted(entry);
  line += " " + command + " </dev/null >/dev/null 2>&1";
  return std::system(line.c_str());
}

bool Wine::start(std::string& why) {
  std::filesystem::create_directories(std::filesystem::path(prefix_).parent_path());
  // Two test programs (or a test and the benchmark) making the same prefix
  // at once would both half-make it: the second waits for the first.
  const int lock = open((prefix_ + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    why = "cannot lock " + prefix_ + ".lock";
    if (lock >= 0) close(lock);
    return false;
  }
  const std::string ready = prefix_ + "/.tavrik-ready";
  const std::string wine = quoted(loader());
  bool made = fileExists(ready);
  if (!made) {
    std::filesystem::remove_all(prefix_);
    made = run(wine + " wineboot -i") == 0 && run(quoted(wineserver()) + " -w") == 0;
    if (made) writeFile(ready, "");
  }
  close(lock);
  if (!made) {
    why = "wineboot could not make the prefix " + prefix_;
    return false;
  }
  // A server already running for the prefix (another test program's) makes
  // -p fail, and serves as well.
  run(quoted(wineserver()) + " -p");
  if (run(wine + " cmd.exe /c exit") != 0) {
    why = "Wine's server or services did not start in " + prefix_;
    return false;
  }
  return true;
}

void Wine::stop() { run(quoted(wineserver()) + " -k"); }

std::string windowsPath(const std::string& unixPath) {
  std::string path = "Z:" + unixPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

}  // namespace test
