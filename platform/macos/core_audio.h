// The few AudioToolbox and Core Audio types and functions the capture uses,
// declared from Apple's public documentation of each (no SDK header is
// used: the tool is built without Apple's SDK, and the frameworks are
// opened at run time, frameworks.h). Both targets, x86-64 and arm64, are
// LP64 with natural alignment; the layouts below are checked for both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::macos {

using OSStatus = std::int32_t;
using Boolean = unsigned char;  // the C interfaces' truth value (MacTypes)
using Float64 = double;
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using SInt16 = std::int16_t;
using SInt64 = std::int64_t;
using AudioQueuePropertyID = UInt32;
using CFRunLoopRef = void*;
using CFStringRef = const struct OpaqueCFString*;  // opaque: only CoreFoundation looks inside
using AudioQueueRef = struct OpaqueAudioQueue*;

// A four-character code as the frameworks spell their constants ('lpcm').
constexpr UInt32 fourCharCode(const char (&code)[5]) {
  return UInt32(static_cast<unsigned char>(code[0])) << 24 |
         UInt32(static_cast<unsigned char>(code[1])) << 16 |
         UInt32(static_cast<unsigned char>(code[2])) << 8 |
         UInt32(static_cast<unsigned char>(code[3]));
}

inline constexpr UInt32 kAudioFormatLinearPCM = fourCharCode("lpcm");
inline constexpr UInt32 kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr UInt32 kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr AudioQueuePropertyID kAudioQueueProperty_IsRunning = fourCharCode("aqrn");
// The device the queue records, by its UID (a CFStringRef).
inline constexpr AudioQueuePropertyID kAudioQueueProperty_CurrentDevice = fourCharCode("aqcd");
inline constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;

// Result codes of the audio queue functions.
inline constexpr OSStatus kAudioQueueErr_CannotStart = -66681;
inline constexpr OSStatus kAudioQueueErr_InvalidDevice = -66680;
inline constexpr OSStatus kAudioQueueErr_Permissions = -66676;

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;  // pads the structure to an 8-byte multiple
};

struct AudioStreamPacketDescription {
  SInt64 mStartOffset;
  UInt32 mVariableFramesInPacket;
  UInt32 mDataByteSize;
};

struct SMPTETime {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
};

struct AudioTimeStamp {
  Float64 mSampleTime;  // in the queue's sample frames
  UInt64 mHostTime;     // the host's clock (mach_absolute_time's ticks)
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;  // which of the above are valid
  UInt32 mReserved;
};

struct AudioQueueBuffer {
  const UInt32 mAudioDataBytesCapacity;
  void* const mAudioData;
  UInt32 mAudioDataByteSize;  // set by a recording queue: the bytes it filled
  void* mUserData;
  const UInt32 mPacketDescriptionCapacity;
  AudioStreamPacketDescription* const mPacketDescriptions;
  UInt32 mPacketDescriptionCount;
};
using AudioQueueBufferRef = AudioQueueBuffer*;

// Called on the queue's own thread for each buffer it has filled.
using AudioQueueInputCallback = void (*)(void* inUserData, AudioQueueRef inAQ,
                                         AudioQueueBufferRef inBuffer,
                                         const AudioTimeStamp* inStartTime,
                                         UInt32 inNumberPacketDescriptions,
                                         const AudioStreamPacketDescription* inPacketDescs);

// Called when a property of the queue changes (kAudioQueueProperty_IsRunning).
using AudioQueuePropertyListenerProc = void (*)(void* inUserData, AudioQueueRef inAQ,
                                                AudioQueuePropertyID inID);

// The functions, as the run-time table holds them.
using AudioQueueNewInputFunction = OSStatus (*)(const AudioStreamBasicDescription* inFormat,
                                                AudioQueueInputCallback inCallbackProc,
                                                void* inUserData, CFRunLoopRef inCallbackRunLoop,
                                                CFStringRef inCallbackRunLoopMode, UInt32 inFlags,
                                                AudioQueueRef* outAQ);
using AudioQueueAllocateBufferFunction = OSStatus (*)(AudioQueueRef inAQ, UInt32 inBufferByteSize,
                                                      AudioQueueBufferRef* outBuffer);
using AudioQueueEnqueueBufferFunction =
    OSStatus (*)(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer, UInt32 inNumPacketDescs,
                 const AudioStreamPacketDescription* inPacketDescs);
using AudioQueueStartFunction = OSStatus (*)(AudioQueueRef inAQ, const AudioTimeStamp* inStartTime);
using AudioQueueStopFunction = OSStatus (*)(AudioQueueRef inAQ, Boolean inImmediate);
using AudioQueueAddPropertyListenerFunction = OSStatus (*)(AudioQueueRef inAQ,
                                                           AudioQueuePropertyID inID,
                                                           AudioQueuePropertyListenerProc inProc,
                                                           void* inUserData);
using AudioQueueGetPropertyFunction = OSStatus (*)(AudioQueueRef inAQ, AudioQueuePropertyID inID,
                                                   void* outData, UInt32* ioDataSize);
using AudioQueueSetPropertyFunction = OSStatus (*)(AudioQueueRef inAQ, AudioQueuePropertyID inID,
                                                   const void* inData, UInt32 inDataSize);

// --- Core Audio's hardware objects (CoreAudio.framework) ---

using AudioObjectID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
inline constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = fourCharCode("inpt");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// The system object's: every device's AudioObjectID, and the default input's.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCharCode("dev#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice =
    fourCharCode("dIn ");
// A device's: its streams' channels per scope (an AudioBufferList), its name
// and its UID (CFStringRefs the caller releases).
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration =
    fourCharCode("slay");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCharCode("lnam");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
// A device's: nonzero while it can be used (a UInt32); it falls to zero, or
// the device's object is gone, once it is unplugged or its driver dies.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive =
    fourCharCode("livn");

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};

// A variable-length structure: mNumberBuffers entries follow from mBuffers.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};

using AudioObjectGetPropertyDataSizeFunction =
    OSStatus (*)(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                 UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
using AudioObjectGetPropertyDataFunction = OSStatus (*)(AudioObjectID inObjectID,
                                                        const AudioObjectPropertyAddress* inAddress,
                                                        UInt32 inQualifierDataSize,
                                                        const void* inQualifierData,
                                                        UInt32* ioDataSize, void* outData);
// Called, on a thread of Core Audio's, when the properties at the
// addresses given have changed.
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID inObjectID,
                                                     UInt32 inNumberAddresses,
                                                     const AudioObjectPropertyAddress* inAddresses,
                                                     void* inClientData);
using AudioObjectPropertyListenerFunction =
    OSStatus (*)(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                 AudioObjectPropertyListenerProc inListener, void* inClientData);

// The layouts, from the documented field lists and C's alignment rules.
static_assert(sizeof(void*) == 8 && sizeof(long) == 8, "x86-64 and arm64 macOS are LP64");
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(offsetof(AudioStreamBasicDescription, mFormatID) == 8);
static_assert(offsetof(AudioStreamBasicDescription, mFormatFlags) == 12);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerPacket) == 16);
static_assert(offsetof(AudioStreamBasicDescription, mFramesPerPacket) == 20);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerFrame) == 24);
static_assert(offsetof(AudioStreamBasicDescription, mChannelsPerFrame) == 28);
static_assert(offsetof(AudioStreamBasicDescription, mBitsPerChannel) == 32);
static_assert(offsetof(AudioStreamBasicDescription, mReserved) == 36);
static_assert(sizeof(AudioStreamPacketDescription) == 16);
static_assert(offsetof(AudioStreamPacketDescription, mVariableFramesInPacket) == 8);
static_assert(offsetof(AudioStreamPacketDescription, mDataByteSize) == 12);
static_assert(sizeof(SMPTETime) == 24);
static_assert(offsetof(SMPTETime, mCounter) == 4);
static_assert(offsetof(SMPTETime, mType) == 8);
static_assert(offsetof(SMPTETime, mFlags) == 12);
static_assert(offsetof(SMPTETime, mHours) == 16);
static_assert(offsetof(SMPTETime, mFrames) == 22);
static_assert(sizeof(AudioTimeStamp) == 64);
static_assert(offsetof(AudioTimeStamp, mHostTime) == 8);
static_assert(offsetof(AudioTimeStamp, mRateScalar) == 16);
static_assert(offsetof(AudioTimeStamp, mWordClockTime) == 24);
static_assert(offsetof(AudioTimeStamp, mSMPTETime) == 32);
static_assert(offsetof(AudioTimeStamp, mFlags) == 56);
static_assert(offsetof(AudioTimeStamp, mReserved) == 60);
static_assert(sizeof(AudioQueueBuffer) == 56);
static_assert(offsetof(AudioQueueBuffer, mAudioData) == 8);
static_assert(offsetof(AudioQueueBuffer, mAudioDataByteSize) == 16);
static_assert(offsetof(AudioQueueBuffer, mUserData) == 24);
static_assert(offsetof(AudioQueueBuffer, mPacketDescriptionCapacity) == 32);
static_assert(offsetof(AudioQueueBuffer, mPacketDescriptions) == 40);
static_assert(offsetof(AudioQueueBuffer, mPacketDescriptionCount) == 48);
static_assert(fourCharCode("lpcm") == 0x6C70636D);
static_assert(sizeof(AudioObjectPropertyAddress) == 12);
static_assert(offsetof(AudioObjectPropertyAddress, mScope) == 4);
static_assert(offsetof(AudioObjectPropertyAddress, mElement) == 8);
static_assert(sizeof(AudioBuffer) == 16);
static_assert(offsetof(AudioBuffer, mDataByteSize) == 4);
static_assert(offsetof(AudioBuffer, mData) == 8);
static_assert(sizeof(AudioBufferList) == 24);
static_assert(offsetof(AudioBufferList, mBuffers) == 8);

}  // namespace platform::macos
