// The sound libraries are opened at run time rather than linked, so that
// the tool starts on a system that lacks one of them and treats it as a
// missing backend instead of dying in the dynamic loader before main.
#pragma once

#include <string>

namespace platform::libraries {

// A shared library opened by its soname for the life of the process, and
// the functions looked up in it. The first failure (no such file, not a
// library, a function it lacks) makes the whole library unusable: a
// library that lacks one function we call is as good as none.
class Library {
 public:
  explicit Library(const char* soname);

  // Stores the address of `name` in `function`, unless something failed before.
  template <typename Function>
  void find(const char* name, Function& function) {
    if (void* symbol = lookup(name)) function = reinterpret_cast<Function>(symbol);
  }

  // Why the library cannot be used, naming it, with dlerror's text; empty
  // while every lookup has succeeded. Closes the library on failure.
  std::string missing();

 private:
  void* lookup(const char* name);
  void fail();

  const char* soname_;
  void* handle_;
  std::string missing_;
};

// One library's table of functions once loaded; `functions` may be used
// only while `missing` is empty.
template <typename Functions>
struct Loaded {
  Functions functions{};
  std::string missing;
};

}  // namespace platform::libraries
