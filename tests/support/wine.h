// Windows programs run under Wine for the Windows build's tests: a prefix
// of their own (made once, kept in the build folder), its server kept
// running between programs so each starts in a fraction of a second.
#pragma once

#include <string>
#include <vector>

namespace test {

class Wine {
 public:
  // `prefix` is the WINEPREFIX folder; made on first use, reused after.
  explicit Wine(std::string prefix);

  // Why Windows programs cannot run here (empty: they can): no wine64.
  static std::string unavailable();

  // Makes the prefix if needed, then starts its server and Wine's own
  // services with their output discarded, so that none of them inherits a
  // test's stderr pipe (they outlive the program that started them). False
  // with `why` set if any of that failed.
  bool start(std::string& why);
  // Ends the server and every program left in the prefix.
  void stop();

  // The loader that runs a Windows program: {loader(), "prog.exe", ...}.
  static std::string loader();
  // The environment every program in the prefix runs with: quiet, no
  // installer of Wine's add-ons, UTF-8 arguments and file names.
  std::vector<std::string> environment() const;

 private:
  int run(const std::string& command) const;
  std::string prefix_;
};

// The name a Windows program under Wine gives `unixPath` (absolute): Z:\...
std::string windowsPath(const std::string& unixPath);

}  // namespace test
