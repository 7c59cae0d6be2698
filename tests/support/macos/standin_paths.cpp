// The tests' build of the macOS layer opens the stand-ins instead of the
// system's frameworks: the one thing that differs from the tool's build
// (platform/macos/system_paths.cpp). Each test tool names its own set.
#include "platform/macos/system_paths.h"

namespace platform::macos {

const char* const kAudioToolboxPath = TAVRIK_STANDIN_AUDIOTOOLBOX;
const char* const kAVFoundationPath = TAVRIK_STANDIN_AVFOUNDATION;
const char* const kObjcRuntimePath = TAVRIK_STANDIN_OBJC;
const char* const kSystemLibraryPath = TAVRIK_STANDIN_SYSTEM;

}  // namespace platform::macos
