// The sound server's sources, for the list of microphones.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/pulse/connection.h"

namespace platform {

// Every source the server has, monitors marked, the server's default
// source marked default; within kStartGiveUp. False, with `error` naming
// the server, when it does not answer in time, answers the list with an
// error or ends the connection.
bool listSources(PulseConnection& connection, std::vector<CaptureDevice>& devices,
                 std::string& error);

}  // namespace platform
