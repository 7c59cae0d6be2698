// proc and sysfs create no file whatever the permissions say: access(2)
// grants root the write to /proc itself, and only the creation at record
// time would fail, where /proc/self/ is refused already. Both are refused
// before anything is touched.
#include "platform/audio/kernel_file_systems.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace platform {

bool onKernelFileSystem(const std::string& directory) {
  struct statfs system {};
  if (statfs(directory.c_str(), &system) != 0) return false;
  return system.f_type == PROC_SUPER_MAGIC || system.f_type == SYSFS_MAGIC;
}

}  // namespace platform
