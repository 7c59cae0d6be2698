#include "platform/macos/system_paths.h"

// Every path is under TAVRIK_SYSTEM_ROOT, which the build defines: empty
// for the tool (the paths every Mac has), a folder holding the stand-ins at
// the same paths for the tests' build, so that a wrong path fails there.
namespace platform::macos {

const char* const kAudioToolboxPath =
    TAVRIK_SYSTEM_ROOT "/System/Library/Frameworks/AudioToolbox.framework/AudioToolbox";
const char* const kAVFoundationPath =
    TAVRIK_SYSTEM_ROOT "/System/Library/Frameworks/AVFoundation.framework/AVFoundation";
const char* const kCoreAudioPath =
    TAVRIK_SYSTEM_ROOT "/System/Library/Frameworks/CoreAudio.framework/CoreAudio";
const char* const kCoreFoundationPath =
    TAVRIK_SYSTEM_ROOT "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
const char* const kObjcRuntimePath = TAVRIK_SYSTEM_ROOT "/usr/lib/libobjc.A.dylib";
const char* const kSystemLibraryPath = TAVRIK_SYSTEM_ROOT "/usr/lib/libSystem.B.dylib";

}  // namespace platform::macos
