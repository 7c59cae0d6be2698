/*
 * Gives the framework and library paths their values; without the header's extern declarations,
 * these const pointers would get internal linkage and not link elsewhere.
 */
#include "platform/macos/system_paths.h"

namespace platform::macos {

const char* const kAudioToolboxPath =
    "/System/Library/Frameworks/AudioToolbox.framework/AudioToolbox";
const char* const kAVFoundationPath =
    "/System/Library/Frameworks/AVFoundation.framework/AVFoundation";
const char* const kObjcRuntimePath = "/usr/lib/libobjc.A.dylib";
const char* const kSystemLibraryPath = "/usr/lib/libSystem.B.dylib";

}  // namespace platform::macos
