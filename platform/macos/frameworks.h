// The system's frameworks, opened at run time by their absolute paths
// (system_paths.h), one table of functions per library as on Linux
// (platform/libraries/library.h): the tool needs nothing but libSystem at
// load time, and a framework that cannot be opened, or lacks what we call,
// is a missing backend the parent hears about, never the loader's death.
#pragma once

#include <string>

#include "platform/libraries/library.h"
#include "platform/macos/core_audio.h"
#include "platform/macos/core_foundation.h"
#include "platform/macos/objc_runtime.h"

namespace platform::macos {

// AudioToolbox: the input queue.
struct AudioToolboxFunctions {
  AudioQueueNewInputFunction AudioQueueNewInput;
  AudioQueueAllocateBufferFunction AudioQueueAllocateBuffer;
  AudioQueueEnqueueBufferFunction AudioQueueEnqueueBuffer;
  AudioQueueStartFunction AudioQueueStart;
  AudioQueueStopFunction AudioQueueStop;
  AudioQueueAddPropertyListenerFunction AudioQueueAddPropertyListener;
  AudioQueueGetPropertyFunction AudioQueueGetProperty;
  AudioQueueSetPropertyFunction AudioQueueSetProperty;
};
const libraries::Loaded<AudioToolboxFunctions>& audioToolbox();

// Core Audio's hardware objects (the devices) and the CoreFoundation
// strings they are named in: the listing, the check of a chosen UID, and
// the watch on the device being recorded.
struct HardwareFunctions {
  AudioObjectGetPropertyDataSizeFunction AudioObjectGetPropertyDataSize;
  AudioObjectGetPropertyDataFunction AudioObjectGetPropertyData;
  AudioObjectPropertyListenerFunction AudioObjectAddPropertyListener;
  AudioObjectPropertyListenerFunction AudioObjectRemovePropertyListener;
  CFStringCreateWithCStringFunction CFStringCreateWithCString;
  CFStringGetLengthFunction CFStringGetLength;
  CFStringGetMaximumSizeForEncodingFunction CFStringGetMaximumSizeForEncoding;
  CFStringGetCStringFunction CFStringGetCString;
  CFReleaseFunction CFRelease;
};
const libraries::Loaded<HardwareFunctions>& hardware();

// libSystem's host clock (mach_absolute_time), the clock of an
// AudioTimeStamp's mHostTime.
struct HostClockFunctions {
  UInt64 (*mach_absolute_time)();
};
const libraries::Loaded<HostClockFunctions>& hostClock();

// What the consent check needs of libobjc, AVFoundation and the Blocks
// runtime, resolved down to the class, its two messages and the media type.
struct ConsentService {
  MessageSend send;  // objc_msgSend, cast per message
  void* (*poolPush)();
  void (*poolPop)(void* pool);
  Class captureDevice;     // AVCaptureDevice
  SEL statusSelector;      // authorizationStatusForMediaType:
  SEL requestSelector;     // requestAccessForMediaType:completionHandler:
  id audioMediaType;       // AVMediaTypeAudio
  void* globalBlockClass;  // &_NSConcreteGlobalBlock
};
const libraries::Loaded<ConsentService>& consentService();

// Why recording cannot go ahead for want of a framework, naming each one
// that is missing; empty when all of them are there.
std::string missingFrameworks();

}  // namespace platform::macos
