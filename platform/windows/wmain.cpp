// The entry point on Windows: the command line arrives in UTF-16 and is
// handed on in UTF-8, every character kept (a user folder such as
// C:\Users\José must work whatever the system's code page).
#include <string>
#include <vector>

#include "app/tool.h"
#include "platform/windows/text.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> operands;
  operands.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) operands.push_back(platform::toUtf8(argv[i]));
  std::vector<char*> utf8Argv;
  for (std::string& operand : operands) utf8Argv.push_back(operand.data());
  utf8Argv.push_back(nullptr);
  return runTool(argc, utf8Argv.data());
}
