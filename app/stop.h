#pragma once

#include <string_view>

// Ends the recording on a stop signal: stops the recorder, measures the file
// and exits with the verdict. `reason` is "SIGTERM" or "SIGINT".
[[noreturn]] void handleStopSignal(std::string_view reason);
