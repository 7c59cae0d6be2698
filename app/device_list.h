#pragma once

// tavrik-mic --list-devices: one JSON line per capture device on standard
// output and status 0, or the cause on standard error and status 3 with
// nothing on standard output.
[[noreturn]] void listDevicesAndExit();
