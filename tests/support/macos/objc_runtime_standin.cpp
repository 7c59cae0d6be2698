// Stands in for libobjc in the
// tests' Linux build of the macOS layer: the runtime functions the layer
// looks up, doing what Apple documents them to do, for the classes the
// framework stand-ins register. Selectors are interned names; a class
// method is found by its selector, and objc_msgSend calls it with the
// arguments it was given, as the real trampoline does.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/macos/objc_runtime.h"
#include "tests/support/macos/standin.h"

namespace {

std::mutex lock;
std::vector<objc_class*>& classes() {
  static std::vector<objc_class*> registered;
  return registered;
}
std::set<std::string>& selectors() {
  static std::set<std::string> interned;
  return interned;
}
long poolsOpen = 0;

}  // namespace

extern "C" {

void standin_registerClass(objc_class* cls) {
  const std::lock_guard<std::mutex> hold(lock);
  classes().push_back(cls);
}

objc_class* objc_getClass(const char* name) {
  const std::lock_guard<std::mutex> hold(lock);
  for (objc_class* cls : classes()) {
    if (std::string(cls->name) == name) return cls;
  }
  return nullptr;
}

platform::macos::SEL sel_registerName(const char* name) {
  const std::lock_guard<std::mutex> hold(lock);
  const std::string& interned = *selectors().insert(name).first;
  return reinterpret_cast<platform::macos::SEL>(const_cast<char*>(interned.c_str()));
}

const StandinMethod* class_getClassMethod(objc_class* cls, platform::macos::SEL selector) {
  if (cls == nullptr || selector == nullptr) return nullptr;
  const auto* name = reinterpret_cast<const char*>(selector);
  for (const StandinMethod* method = cls->methods; method->selector != nullptr; ++method) {
    if (std::string(method->selector) == name) return method;
  }
  return nullptr;
}

// Every message the layer sends has at most two arguments after the
// selector, each of pointer size: passed on as they came.
std::intptr_t objc_msgSend(objc_class* receiver, platform::macos::SEL selector, void* first,
                           void* second) {
  const StandinMethod* method = class_getClassMethod(receiver, selector);
  if (method == nullptr) standin::refuse("unrecognized selector sent to class");
  using Implementation = std::intptr_t (*)(objc_class*, platform::macos::SEL, void*, void*);
  return reinterpret_cast<Implementation>(method->implementation)(receiver, selector, first,
                                                                  second);
}

void* objc_autoreleasePoolPush() {
  const std::lock_guard<std::mutex> hold(lock);
  return reinterpret_cast<void*>(++poolsOpen);
}

void objc_autoreleasePoolPop(void* pool) {
  const std::lock_guard<std::mutex> hold(lock);
  if (reinterpret_cast<long>(pool) != poolsOpen)
    standin::refuse("autorelease pools popped out of order");
  --poolsOpen;
}
}
