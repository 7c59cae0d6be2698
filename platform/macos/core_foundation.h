// The few CoreFoundation functions the layer needs to read and make the
// strings Core Audio speaks (device names and UIDs), declared from Apple's
// documentation of each; CoreFoundation is opened at run time like the
// other frameworks (frameworks.h).
#pragma once

#include "platform/macos/core_audio.h"

namespace platform::macos {

using CFIndex = long;
using CFStringEncoding = UInt32;
using CFAllocatorRef = const void*;
using CFTypeRef = const void*;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

using CFStringCreateWithCStringFunction = CFStringRef (*)(CFAllocatorRef alloc, const char* cStr,
                                                          CFStringEncoding encoding);
// The length in UTF-16 code units.
using CFStringGetLengthFunction = CFIndex (*)(CFStringRef theString);
// The most bytes `length` UTF-16 units can take in `encoding`.
using CFStringGetMaximumSizeForEncodingFunction = CFIndex (*)(CFIndex length,
                                                              CFStringEncoding encoding);
// Copies the string with a terminating NUL; false when it does not fit.
using CFStringGetCStringFunction = Boolean (*)(CFStringRef theString, char* buffer,
                                               CFIndex bufferSize, CFStringEncoding encoding);
using CFReleaseFunction = void (*)(CFTypeRef cf);

static_assert(sizeof(CFIndex) == 8, "CFIndex is a signed long: 64 bits on both Macs");

}  // namespace platform::macos
