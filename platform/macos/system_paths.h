// Where the system's frameworks and libraries are opened from. The tool
// links system_paths.cpp (the paths every Mac has); the tests' build of
// this layer links a file of its own that names their stand-ins instead.
#pragma once

namespace platform::macos {

extern const char* const kAudioToolboxPath;
extern const char* const kAVFoundationPath;
extern const char* const kObjcRuntimePath;
extern const char* const kSystemLibraryPath;  // libSystem: the Blocks runtime

}  // namespace platform::macos
