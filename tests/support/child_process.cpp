#include "tests/support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace test {

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv,
                           const std::string& workingDirectory, const Streams& streams) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env;
  // An extra entry replaces an inherited one of the same name (getenv would
  // find the first).
  const auto overridden = [&extraEnv](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    for (const std::string& extra : extraEnv) {
      if (extra.rfind(name, 0) == 0) return true;
    }
    return false;
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!overridden(*entry)) env.emplace_back(*entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());

  // A packet-mode pipe: each write(2) of the child arrives as one read, so
  // the test sees how the output was written, not only what.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_DIRECT) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  stderrPipe_ = fds[0];
  if (streams.stderrFull) fillStderr();
  int in[2] = {-1, -1};
  if (streams.input == Input::Pipe && pipe2(in, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  stdinPipe_ = in[1];

  const auto closed = [&streams](int fd) {
    return std::find(streams.closed.begin(), streams.closed.end(), fd) != streams.closed.end();
  };
  // Everything the child needs is made before the fork: between fork and
  // exec it calls only what is safe there.
  std::vector<char*> argvPointers = pointers(args);
  std::vector<char*> envPointers = pointers(env);
  const char* directory = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
  bool closedFd[3];
  for (int fd = 0; fd <= 2; ++fd) closedFd[fd] = closed(fd);
  const bool pipedInput = streams.input == Input::Pipe;
  // The child's exec error, if any, comes back through this pipe.
  int failure[2];
  if (pipe2(failure, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The child dies with the test, also when a failed test crashes or is
    // killed: no tool is left recording. (The signal comes when the thread
    // that forked ends: the tests spawn from their main thread.)
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // The test runner may have blocked or ignored signals; the tool starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int signo : {SIGTERM, SIGINT, SIGPIPE}) signal(signo, SIG_DFL);
    int error = 0;
    for (int fd = 0; fd <= 2 && error == 0; ++fd) {
      int source = -1;
      if (closedFd[fd]) {
        close(fd);
        continue;
      }
      if (fd == 2) {
        source = fds[1];
      } else if (fd == 0 && pipedInput) {
        source = in[0];
      } else {
        source = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (source == -1) error = errno;
      }
      if (error == 0 && source != fd && dup2(source, fd) == -1) error = errno;
      if (source != fds[1] && source != in[0] && source != fd && source != -1) close(source);
    }
    if (error == 0 && directory != nullptr && chdir(directory) != 0) error = errno;
    if (error == 0) {
      execvpe(argvPointers[0], argvPointers.data(), envPointers.data());
      error = errno;
    }
    const ssize_t ignored = write(failure[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  const int forkError = errno;
  close(failure[1]);
  close(fds[1]);
  if (in[0] >= 0) close(in[0]);
  if (pid_ == -1) {
    close(failure[0]);
    throw std::system_error(forkError, std::generic_category(), "fork");
  }
  int childError = 0;
  ssize_t got = 0;
  do {
    got = read(failure[0], &childError, sizeof childError);
  } while (got == -1 && errno == EINTR);
  close(failure[0]);
  if (got == sizeof childError) {
    waitpid(pid_, nullptr, 0);
    exited_ = true;
    throw std::system_error(childError, std::generic_category(), "spawn " + args[0]);
  }
  if (closedFd[2]) closeStderr();
}

void ChildProcess::fillStderr() {
  // Opened anew, the pipe has a description of its own: O_NONBLOCK on it
  // leaves the child's blocking.
  const int filler = open(("/proc/self/fd/" + std::to_string(stderrPipe_)).c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filler == -1) throw std::system_error(errno, std::generic_category(), "reopen stderr");
  const std::string page(PIPE_BUF, 'x');
  ssize_t written = 0;
  while ((written = write(filler, page.data(), page.size())) > 0) {
    filler_ += static_cast<std::size_t>(written);
  }
  const int error = errno;
  close(filler);
  if (error != EAGAIN) throw std::system_error(error, std::generic_category(), "fill stderr");
  paused_ = true;
}

ChildProcess::~ChildProcess() {
  if (!exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(stderrPipe_);
  if (stdinPipe_ >= 0) close(stdinPipe_);
}

bool ChildProcess::readSome(std::chrono::milliseconds timeout) {
  if (paused_) {
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
    return false;
  }
  pollfd fd{stderrPipe_, POLLIN, 0};
  const int ready = poll(&fd, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char buffer[PIPE_BUF];  // a packet is at most this long
  const ssize_t got = read(stderrPipe_, buffer, sizeof buffer);
  if (got <= 0) {
    eof_ = true;
    return false;
  }
  if (filler_ > 0) {  // read one packet at a time, as it was written
    filler_ -= std::min(filler_, static_cast<std::size_t>(got));
    return true;
  }
  stderr_.append(buffer, static_cast<size_t>(got));
  writes_.emplace_back(buffer, static_cast<size_t>(got));
  return true;
}

bool ChildProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stderr_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !readSome(left)) return stderr_.find(needle) != std::string::npos;
  }
  return true;
}

void ChildProcess::sendSignal(int signo) const { kill(pid_, signo); }

void ChildProcess::closeStderr() {
  close(stderrPipe_);
  stderrPipe_ = -1;  // poll skips it: wait() then only watches the exit
  eof_ = true;
}

void ChildProcess::closeStdin() {
  if (stdinPipe_ >= 0) close(stdinPipe_);
  stdinPipe_ = -1;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // stderr closes when the process (and anything it passed the pipe to) ends.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!readSome(50ms)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        paused_ = false;
        while (readSome(0ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (eof_) usleep(2000);
    }
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  exited_ = true;
  return -1;
}

std::vector<std::string> ChildProcess::stderrLines() const {
  // The parent reads lines: a line that reaches it in pieces can be torn
  // apart by another writer or by an exit between the pieces. (A write
  // longer than PIPE_BUF is cut into packets by the pipe itself.)
  std::string whole;
  for (const std::string& write : writes_) {
    whole += write;
    if (write.size() == PIPE_BUF) continue;
    EXPECT_TRUE(whole.rfind("tavrik-mic: ", 0) == 0 && whole.back() == '\n')
        << "not one whole line in one write: \"" << whole << "\"";
    whole.clear();
  }
  return splitLines(stderr_);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TempDir::TempDir() {
  std::string pattern = "/tmp/tavrik-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::optional<pid_t> threadNamed(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    if (readFile(task.path() / "comm") == name + "\n") {
      return static_cast<pid_t>(std::stoi(task.path().filename()));
    }
  }
  return std::nullopt;
}

bool fileExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace test

namespace test {

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace test
