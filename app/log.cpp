/*
 * Formats each status line in one buffer before handing it over, and pairs the last line with the
 * process exit.
 */
#include "app/log.h"

#include <string>

#include "platform/platform.h"

void log(std::string_view message) {
  constexpr std::string_view prefix = "tavrik-mic: ";
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  platform::writeStandardError(line);
}

void logAndExit(std::string_view message, ExitStatus status) {
  log(message);
  platform::exitProcess(status);
}
