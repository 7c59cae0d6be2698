// Texts that come from a library or the system (strerror, sf_strerror,
// pa_strerror, dlerror, FormatMessage) enter our diagnostic lines through
// oneLine: each line we write is one line, whatever the text holds.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` on one line: a run of line breaks inside it becomes one space,
// and breaks at its end go, with the spaces before them (Windows' messages
// end with CR LF). A text without line breaks comes back as it was.
inline std::string oneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  bool broken = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      broken = true;
      continue;
    }
    if (broken && !line.empty()) line += ' ';
    broken = false;
    line += c;
  }
  return line;
}

}  // namespace platform
