// macOS has no proc or sysfs; its devfs refuses new files by its
// permissions, which the access check reports.
#include "platform/audio/kernel_file_systems.h"

namespace platform {

bool onKernelFileSystem(const std::string& /*directory*/) { return false; }

}  // namespace platform
