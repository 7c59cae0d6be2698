// Where the system's frameworks and libraries are opened from
// (system_paths.cpp): the tool opens them where every Mac has them; the
// tests' build of this layer, the same file under a folder of stand-ins.
#pragma once

namespace platform::macos {

extern const char* const kAudioToolboxPath;
extern const char* const kAVFoundationPath;
extern const char* const kCoreAudioPath;
extern const char* const kCoreFoundationPath;
extern const char* const kObjcRuntimePath;
extern const char* const kSystemLibraryPath;  // libSystem: the Blocks runtime

}  // namespace platform::macos
