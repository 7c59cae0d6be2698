// The Objective-C runtime and Blocks ABI as the consent check uses them,
// declared from the runtime's public documentation and clang's published
// layout of a block literal. No SDK header is used; libobjc and the
// frameworks are opened at run time.
#pragma once

#include <cstddef>

namespace platform::macos {

using id = struct objc_object*;
using Class = struct objc_class*;
using SEL = struct objc_selector*;
using Method = struct objc_method*;
using NSInteger = long;

// BOOL is a signed char on x86-64 and a C bool on arm64 (the runtime's
// objc.h makes that choice per architecture; so does this one line).
#if defined(__aarch64__)
using BOOL = bool;
inline constexpr char kBoolEncoding = 'B';
#else
using BOOL = signed char;
inline constexpr char kBoolEncoding = 'c';
#endif

// objc_msgSend is a trampoline, not a variadic function: every message is
// sent through it cast to that message's exact function type. No message
// used here returns a structure (objc_msgSend_stret on x86-64).
using MessageSend = void (*)();

// A Block literal of the ABI. A block without captures is a global block:
// its isa is &_NSConcreteGlobalBlock, its flags say so, and the runtime's
// _Block_copy hands it back unchanged instead of copying it.
// With kBlockHasSignature the runtime reads two words after the size (no
// copy/dispose helpers come between them here): the signature and the
// layout, which describes captured variables (null: there are none).
struct BlockDescriptor {
  unsigned long reserved;  // 0
  unsigned long size;      // sizeof the literal
  const char* signature;
  const char* layout;
};

// void (^)(BOOL granted), the completion of a consent request.
struct CompletionBlock {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)(CompletionBlock* self, BOOL granted);
  const BlockDescriptor* descriptor;
};

inline constexpr int kBlockIsGlobal = 1 << 28;
inline constexpr int kBlockHasSignature = 1 << 30;

// The block's type in Objective-C's type encoding, as the compiler writes
// it: returns void (v), 12 bytes of arguments, the block itself (@?) at 0
// and the BOOL at 8.
inline constexpr char kCompletionSignature[] = {'v', '1',           '2', '@', '?',
                                                '0', kBoolEncoding, '8', '\0'};

static_assert(sizeof(BlockDescriptor) == 32);
static_assert(offsetof(BlockDescriptor, signature) == 16);
static_assert(offsetof(BlockDescriptor, layout) == 24);
static_assert(sizeof(CompletionBlock) == 32);
static_assert(offsetof(CompletionBlock, flags) == 8);
static_assert(offsetof(CompletionBlock, reserved) == 12);
static_assert(offsetof(CompletionBlock, invoke) == 16);
static_assert(offsetof(CompletionBlock, descriptor) == 24);

// AVAuthorizationStatus for a media type, as AVCaptureDevice answers.
using AuthorizationStatusMessage = NSInteger (*)(Class receiver, SEL selector, id mediaType);
// requestAccessForMediaType:completionHandler:
using RequestAccessMessage = void (*)(Class receiver, SEL selector, id mediaType,
                                      CompletionBlock* handler);

}  // namespace platform::macos
