#include "platform/libraries/library.h"

#include <dlfcn.h>

#include "platform/text/one_line.h"

namespace platform::libraries {

// RTLD_NOW: a function the library lacks is found out here, not as a
// crash in the middle of a recording. RTLD_LOCAL: its symbols stay out of
// the way of plugins that load their own copies of the same names.
Library::Library(const char* soname)
    : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) fail();
}

void* Library::lookup(const char* name) {
  if (handle_ == nullptr || !missing_.empty()) return nullptr;
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) fail();
  return symbol;
}

void Library::fail() {
  const char* reason = dlerror();
  missing_ = std::string("cannot use ") + soname_ + " (" +
             (reason != nullptr ? oneLine(reason) : "unknown error") + ")";
}

std::string Library::missing() {
  if (!missing_.empty() && handle_ != nullptr) {
    // Nothing of it was called; should unloading fail, it merely stays mapped.
    (void)dlclose(handle_);
    handle_ = nullptr;
  }
  return missing_;
}

}  // namespace platform::libraries
