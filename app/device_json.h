#pragma once

#include <string>

#include "platform/platform.h"

// One capture device as a line of JSON, the form --list-devices prints:
// {"id":"…","name":"…","default":false,"monitor":false} and a line feed.
// Quotes, backslashes and control characters are escaped; bytes that are not
// UTF-8 become U+FFFD, so the line is valid JSON whatever a system reports.
std::string deviceJsonLine(const platform::CaptureDevice& device);
