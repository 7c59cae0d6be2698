// Runs the built tool as a child process: real signals, stderr read as bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

using namespace std::chrono_literals;

// What the child reads: /dev/null, or a pipe the test holds and may close
// (a Windows parent's stop).
enum class Input { Null, Pipe };

// How the child's standard streams are set up, where a test needs more
// than the usual.
struct Streams {
  // Descriptors among 0-2 the child starts without (2: no stderr to read).
  std::vector<int> closed;
  // The stderr pipe is full before the child starts, as when the parent (or
  // another process writing to it) stopped reading: see fillStderr.
  bool stderrFull = false;
  Input input = Input::Null;
};

class ChildProcess {
 public:
  // Starts `argv` with the current environment plus `extraEnv` ("NAME=value")
  // in `workingDirectory` (empty: ours), stderr captured, stdout on
  // /dev/null, stdin as `streams.input` says.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
               const std::string& workingDirectory = "", const Streams& streams = {});
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               const std::string& workingDirectory, Input input)
      : ChildProcess(argv, extraEnv, workingDirectory, Streams{{}, false, input}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads stderr until it contains `needle`; false on timeout or end of output.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout = 15s);

  void sendSignal(int signo) const;

  // Closes our end of the stderr pipe, as a parent that stops listening
  // does: the child's next line meets a broken pipe.
  void closeStderr();

  // Fills the stderr pipe through a description of our own (the child's
  // stays blocking) and stops reading it, as a parent that no longer reads:
  // the child's next line finds no room. The filler is never shown.
  void fillStderr();
  // Reads stderr again (wait() also does, once the child has exited).
  void resumeReading() { paused_ = false; }
  // Closes our end of the stdin pipe (Input::Pipe): the child reads end of file.
  void closeStdin();

  // Waits for the exit and reads the rest of stderr. Returns the exit status,
  // or 128 + the signal that ended the process; -1 if it had to be killed.
  int wait(std::chrono::milliseconds timeout = 20s);

  const std::string& stderrBytes() const { return stderr_; }
  // The lines of stderr; fails the test unless each came in one write(2).
  std::vector<std::string> stderrLines() const;
  pid_t pid() const { return pid_; }

 private:
  bool readSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stderrPipe_ = -1;
  int stdinPipe_ = -1;
  std::string stderr_;
  std::vector<std::string> writes_;  // stderr as the child wrote it
  bool exited_ = false;
  bool eof_ = false;
  bool paused_ = false;
  std::size_t filler_ = 0;  // bytes of fillStderr's not read yet
};

// Lines of `text` without their line feeds.
std::vector<std::string> splitLines(const std::string& text);

// A fresh directory under /tmp, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool fileExists(const std::string& path);
// The thread of process `pid` named `name` (its comm), from /proc.
std::optional<pid_t> threadNamed(pid_t pid, const std::string& name);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace test
