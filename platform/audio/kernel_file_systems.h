// File systems of the kernel's own that take no recording whatever their
// permissions say. Each system names its own (linux/, macos/).
#pragma once

#include <string>

namespace platform {

// True when `directory` lies on such a file system; false also when that
// cannot be told (the access check that follows says why).
bool onKernelFileSystem(const std::string& directory);

}  // namespace platform
