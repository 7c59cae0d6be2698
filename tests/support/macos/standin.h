// What the stand-ins of macOS's libraries share: the tests control them
// through environment variables that only they read.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace standin {

// The integer in `name`, or `fallback` when it is not set.
inline long setting(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

// Sleeps as long as `name` says, in milliseconds (a slow call).
inline void delay(const char* name) {
  std::this_thread::sleep_for(std::chrono::milliseconds(setting(name, 0)));
}

inline std::string text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A call the real library would refuse or that the layer must never make:
// the test fails loudly rather than going on with a wrong answer.
[[noreturn]] inline void refuse(const char* what) {
  std::fprintf(stderr, "macOS stand-in: %s\n", what);
  std::abort();
}

}  // namespace standin

// The stand-in runtime's view of a class: its name and class methods.
struct StandinMethod {
  const char* selector;
  void* implementation;  // called as the message's own function type
};

struct objc_class {
  const char* name;
  const StandinMethod* methods;  // ends with a null selector
};

// How a framework's classes become known to the runtime as it loads.
extern "C" void standin_registerClass(objc_class* cls);
