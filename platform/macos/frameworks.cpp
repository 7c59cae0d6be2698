/*
 * Resolves the macOS functions, classes and constants the audio code calls into tables, one per
 * public accessor, each paired with a `missing` text that is empty when loading succeeded. Every
 * accessor fills its table in a function-local static, so the work happens at the first call,
 * concurrent first callers wait for it, and a failure is kept for the life of the process instead
 * of being tried again. Callers test `missing` before they use a pointer from the table. The
 * consent table is built in steps that depend on each other: libobjc first, then AVFoundation
 * through libobjc's functions, then the Blocks class.
 */
#include "platform/macos/frameworks.h"

#include "platform/macos/system_paths.h"

namespace platform::macos {

namespace {

// Finds a variable (not a function) of a library: the address it lives at.
void* findData(libraries::Library& library, const char* name) {
  void* address = nullptr;
  library.find(name, address);
  return address;
}

// The runtime functions the consent check calls, from libobjc.
struct ObjcRuntime {
  Class (*objc_getClass)(const char* name);
  SEL (*sel_registerName)(const char* name);
  Method (*class_getClassMethod)(Class cls, SEL name);
  MessageSend objc_msgSend;
  void* (*objc_autoreleasePoolPush)();
  void (*objc_autoreleasePoolPop)(void* pool);
};

// Returns the text of what is missing, empty on success; `runtime` may be called through only in
// the latter case. The pointers are used long after `library` goes out of scope, so they rely on
// the library staying loaded.
std::string loadRuntime(ObjcRuntime& runtime) {
  libraries::Library library(kObjcRuntimePath);
  library.find("objc_getClass", runtime.objc_getClass);
  library.find("sel_registerName", runtime.sel_registerName);
  library.find("class_getClassMethod", runtime.class_getClassMethod);
  library.find("objc_msgSend", runtime.objc_msgSend);
  library.find("objc_autoreleasePoolPush", runtime.objc_autoreleasePoolPush);
  library.find("objc_autoreleasePoolPop", runtime.objc_autoreleasePoolPop);
  return library.missing();
}

// AVFoundation registers its classes with the runtime as it loads; the
// media type is one of its constants (a pointer to an NSString).
std::string loadAVFoundation(const ObjcRuntime& runtime, ConsentService& service) {
  libraries::Library library(kAVFoundationPath);
  auto* mediaType = static_cast<id*>(findData(library, "AVMediaTypeAudio"));
  // Must come before the dereference below: without the symbol there is no address to read
  // through.
  if (std::string missing = library.missing(); !missing.empty()) return missing;
  // The symbol is a variable holding the NSString pointer, so its address is read through once to
  // get the object.
  service.audioMediaType = *mediaType;
  service.captureDevice = runtime.objc_getClass("AVCaptureDevice");
  // Registering a selector succeeds for any name, whether or not a class answers it, so these two
  // results prove nothing until the method lookups below.
  service.statusSelector = runtime.sel_registerName("authorizationStatusForMediaType:");
  service.requestSelector =
      runtime.sel_registerName("requestAccessForMediaType:completionHandler:");
  // A message to a class that lacks the method would raise an exception when sent; looking both
  // methods up here turns that into an ordinary `missing` text.
  if (service.captureDevice == nullptr || service.audioMediaType == nullptr ||
      runtime.class_getClassMethod(service.captureDevice, service.statusSelector) == nullptr ||
      runtime.class_getClassMethod(service.captureDevice, service.requestSelector) == nullptr) {
    return std::string("cannot use ") + kAVFoundationPath +
           " (no AVCaptureDevice answering authorizationStatusForMediaType: and "
           "requestAccessForMediaType:completionHandler: for AVMediaTypeAudio)";
  }
  return "";
}

std::string loadBlocksRuntime(ConsentService& service) {
  libraries::Library library(kSystemLibraryPath);
  // Unlike the media type, the address itself is the value wanted: a block's isa points at this
  // symbol, so nothing is read through it.
  service.globalBlockClass = findData(library, "_NSConcreteGlobalBlock");
  return library.missing();
}

}  // namespace

const libraries::Loaded<AudioToolboxFunctions>& audioToolbox() {
  static const libraries::Loaded<AudioToolboxFunctions> loaded = [] {
    libraries::Loaded<AudioToolboxFunctions> opened;
    libraries::Library library(kAudioToolboxPath);
    AudioToolboxFunctions& f = opened.functions;
    library.find("AudioQueueNewInput", f.AudioQueueNewInput);
    library.find("AudioQueueAllocateBuffer", f.AudioQueueAllocateBuffer);
    library.find("AudioQueueEnqueueBuffer", f.AudioQueueEnqueueBuffer);
    library.find("AudioQueueStart", f.AudioQueueStart);
    library.find("AudioQueueStop", f.AudioQueueStop);
    library.find("AudioQueueAddPropertyListener", f.AudioQueueAddPropertyListener);
    library.find("AudioQueueGetProperty", f.AudioQueueGetProperty);
    library.find("AudioQueueSetProperty", f.AudioQueueSetProperty);
    opened.missing = library.missing();
    return opened;
  }();
  return loaded;
}

const libraries::Loaded<HardwareFunctions>& hardware() {
  static const libraries::Loaded<HardwareFunctions> loaded = [] {
    libraries::Loaded<HardwareFunctions> opened;
    HardwareFunctions& f = opened.functions;
    libraries::Library coreAudio(kCoreAudioPath);
    coreAudio.find("AudioObjectGetPropertyDataSize", f.AudioObjectGetPropertyDataSize);
    coreAudio.find("AudioObjectGetPropertyData", f.AudioObjectGetPropertyData);
    coreAudio.find("AudioObjectAddPropertyListener", f.AudioObjectAddPropertyListener);
    coreAudio.find("AudioObjectRemovePropertyListener", f.AudioObjectRemovePropertyListener);
    opened.missing = coreAudio.missing();
    // Returning here keeps Core Audio's message from being overwritten by CoreFoundation's result
    // below; the CoreFoundation pointers are then never looked up.
    if (!opened.missing.empty()) return opened;
    libraries::Library coreFoundation(kCoreFoundationPath);
    coreFoundation.find("CFStringCreateWithCString", f.CFStringCreateWithCString);
    coreFoundation.find("CFStringGetLength", f.CFStringGetLength);
    coreFoundation.find("CFStringGetMaximumSizeForEncoding", f.CFStringGetMaximumSizeForEncoding);
    coreFoundation.find("CFStringGetCString", f.CFStringGetCString);
    coreFoundation.find("CFRelease", f.CFRelease);
    opened.missing = coreFoundation.missing();
    return opened;
  }();
  return loaded;
}

const libraries::Loaded<HostClockFunctions>& hostClock() {
  static const libraries::Loaded<HostClockFunctions> loaded = [] {
    libraries::Loaded<HostClockFunctions> opened;
    libraries::Library library(kSystemLibraryPath);
    library.find("mach_absolute_time", opened.functions.mach_absolute_time);
    opened.missing = library.missing();
    return opened;
  }();
  return loaded;
}

const libraries::Loaded<ConsentService>& consentService() {
  static const libraries::Loaded<ConsentService> loaded = [] {
    libraries::Loaded<ConsentService> opened;
    // Needed only while loading: the three functions used later are copied into the service, the
    // others serve the lookups in loadAVFoundation.
    ObjcRuntime runtime{};
    opened.missing = loadRuntime(runtime);
    if (!opened.missing.empty()) return opened;
    ConsentService& service = opened.functions;
    service.send = runtime.objc_msgSend;
    service.poolPush = runtime.objc_autoreleasePoolPush;
    service.poolPop = runtime.objc_autoreleasePoolPop;
    opened.missing = loadAVFoundation(runtime, service);
    // Runs only if AVFoundation loaded, so that an empty result cannot erase its error. After a
    // failure the service may be partly filled, which is why `missing` decides and not a non-null
    // pointer.
    if (opened.missing.empty()) opened.missing = loadBlocksRuntime(service);
    return opened;
  }();
  return loaded;
}

// Asks the consent service and AudioToolbox only; hardware() and hostClock() carry their own
// `missing`. With "A" from the first and "B" from the second the result is "A; B"; with only the
// second it is "B", without a separator.
std::string missingFrameworks() {
  // A copy, since the text is appended to and the cached one must stay as it is.
  std::string missing = consentService().missing;
  const std::string& toolbox = audioToolbox().missing;
  if (!toolbox.empty()) missing += (missing.empty() ? "" : "; ") + toolbox;
  return missing;
}

}  // namespace platform::macos
