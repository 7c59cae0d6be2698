// Stands in for CoreFoundation's strings in the tests' Linux build of the
// macOS layer, as strict as the documentation: UTF-8 only, a buffer that
// must hold the string and its NUL, lengths in UTF-16 units, and a string
// freed by its last CFRelease (a release too many is refused).
#include <cstring>

#include "platform/macos/core_foundation.h"
#include "tests/support/macos/standin.h"
#include "tests/support/macos/standin_devices.h"

using namespace platform::macos;

namespace {

void checkEncoding(CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8) standin::refuse("a string encoding other than UTF-8");
}

}  // namespace

extern "C" {

CFStringRef CFStringCreateWithCString(CFAllocatorRef /*alloc*/, const char* text,
                                      CFStringEncoding encoding) {
  checkEncoding(encoding);
  if (text == nullptr) standin::refuse("CFStringCreateWithCString without a string");
  return new OpaqueCFString{text};
}

// UTF-16 units: one per code point, two beyond the Basic Multilingual Plane.
CFIndex CFStringGetLength(CFStringRef string) {
  CFIndex units = 0;
  for (const unsigned char byte : string->text) {
    if ((byte & 0xC0) != 0x80) ++units;  // a code point begins
    if ((byte & 0xF8) == 0xF0) ++units;  // four bytes: a surrogate pair
  }
  return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  checkEncoding(encoding);
  return length * 3;  // a UTF-16 unit takes at most three bytes of UTF-8
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size,
                           CFStringEncoding encoding) {
  checkEncoding(encoding);
  if (size < 0 || string->text.size() + 1 > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buffer, string->text.c_str(), string->text.size() + 1);
  return 1;
}

void CFRelease(CFTypeRef object) {
  if (object == nullptr) standin::refuse("CFRelease(NULL)");
  auto* string = const_cast<OpaqueCFString*>(static_cast<const OpaqueCFString*>(object));
  if (string->references <= 0) standin::refuse("a CFString released once too often");
  if (--string->references == 0) delete string;
}
}
