// A WASAPI capture of the default microphone into a WAV file: the audio
// engine signals each period's packet, a thread of ours writes it.
#pragma once

#include <audioclient.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/capture.h"
#include "platform/audio/capture_format.h"
#include "platform/audio/interruption.h"
#include "platform/audio/wav_writer.h"
#include "platform/windows/com.h"

namespace platform {

class WasapiCapture final : public Capture {
 public:
  // `client` is initialized for `format`, event-driven, not started.
  WasapiCapture(ComPtr<IAudioClient> client, const CaptureFormat& format, std::string path,
                InterruptionHandler onInterrupted);
  ~WasapiCapture() override;
  WasapiCapture(const WasapiCapture&) = delete;
  WasapiCapture& operator=(const WasapiCapture&) = delete;

  // Starts the endpoint, creates the file and the thread that fills it.
  bool start(std::string& error) override;

  // Collects what the endpoint had captured up to now, writes it and
  // closes the file.
  void finish() override;

  // After finish(): samples were written and every one was exactly zero.
  // False when the capture thread was left inside the audio stack.
  bool capturedOnlyZeros() const override;

 private:
  enum class Drained { Empty, TailCovered, Broken };

  bool startEndpoint();
  bool awaitFirstPacket(std::string& error);
  bool endStream();
  void run();
  void capture();
  Drained drain(std::uint64_t stopAtHns);
  Drained lost(HRESULT result);
  bool streamAlive();
  void broke(const std::string& reason);
  bool writePacket(const BYTE* data, UINT32 frames, DWORD flags, UINT64 devicePosition);
  bool writeSilence(std::uint64_t frames);
  std::uint64_t tailAllowanceHns() const;

  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  CaptureFormat format_;
  std::string path_;
  Interruption interruption_;
  HANDLE packetReady_ = nullptr;  // set by the audio engine, auto-reset
  HANDLE stopAsked_ = nullptr;    // set by finish(), manual reset
  HANDLE firstPacket_ =
      nullptr;                  // set by the thread once the first packet is written, manual reset
  HANDLE captured_ = nullptr;   // set by the thread once done with the file, manual reset
  HANDLE finished_ = nullptr;   // set by the thread as it ends, manual reset
  REFERENCE_TIME period_ = 0;   // the engine's period, 100 ns units
  REFERENCE_TIME latency_ = 0;  // the stream's latency, 100 ns units
  std::string startError_;      // why startEndpoint failed
  std::string startFailure_;    // why the thread ended before its first packet
  std::unique_ptr<WavWriter> writer_;
  std::atomic<std::uint64_t> stopAtHns_{0};  // when finish() was called
  std::uint64_t nextPosition_ = 0;           // device position the next packet should start at
  bool positioned_ = false;                  // nextPosition_ is known
  std::uint64_t packets_ = 0;                // packets written, by the capture thread
  bool running_ = false;
};

}  // namespace platform
