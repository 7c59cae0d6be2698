// Preloaded into the tool (LD_PRELOAD) to make ALSA and libpulse do what a
// real device or server does only now and then, each on demand:
//   TAVRIK_FAULT_OPEN_ERRNO=N        snd_pcm_open fails with -N (16: EBUSY)
//   TAVRIK_FAULT_SUSPEND_AT_MS=T     snd_pcm_readi returns -ESTRPIPE once, T ms
//                                    after the first read (a system suspend)
//   TAVRIK_FAULT_SUSPEND_EVERY_MS=T  the same every T ms, so that what each
//                                    recovery loses adds up
//   TAVRIK_FAULT_SLOW_READ_US=U      snd_pcm_readi takes U µs more, as on a
//                                    loaded or sanitized machine
//   TAVRIK_FAULT_HOLD_BACK=F         snd_pcm_readi leaves the last F frames
//                                    the device has captured unread (they
//                                    count in its delay): audio in flight
//                                    that becomes readable only F frames'
//                                    time later, as in a card's hardware
//   TAVRIK_FAULT_MOVE_AT_MS=T        the stream's moved callback fires T ms
//                                    after the first read callback, as when
//                                    the server moves the recording
//   TAVRIK_FAULT_EXTRA_LATENCY_US=U  pa_stream_get_latency reports U µs more
//                                    (and never negative): audio the server
//                                    says is in flight at the stop
//   TAVRIK_FAULT_FREEZE_AT_LATENCY=P pa_stream_get_latency first stops process
//                                    P (SIGSTOP): the server answered the
//                                    stop's timing query, then hangs and
//                                    never sends what it reported in flight
//   TAVRIK_FAULT_FREEZE_AT_SOURCE_LIST=P
//                                    pa_context_get_source_info_list first
//                                    stops process P (SIGSTOP): the server
//                                    let the tool in, then hangs before it
//                                    lists its sources
//   TAVRIK_FAULT_KILL_AT_SOURCE_LIST=P the same with SIGKILL: the server dies
//                                    before it lists its sources
//   TAVRIK_FAULT_SOURCE_LIST_FAILS=1 the server answers the source list with
//                                    an error (its callback's eol < 0)
//   TAVRIK_FAULT_FIRST_PEEK_MS=T     the server's first audio comes T ms after
//                                    the first pa_stream_peek: what it
//                                    delivers before is dropped unseen, as
//                                    from a source still waking (a Bluetooth
//                                    headset switching profile)
//   TAVRIK_FAULT_FIRST_READ_MS=T     the same for ALSA's snd_pcm_readi (not
//                                    the peek: the pulse plugin peeks too,
//                                    and would wait for what it cannot see)
//   TAVRIK_FAULT_SLOW_AFTER_DISCONNECT_US=U
//                                    a thread that disconnected a stream
//                                    loses U µs once it next lets go of the
//                                    loop's lock, as a main thread that the
//                                    system runs late on a busy machine
//   TAVRIK_FAULT_COUNT_PEEKED=FILE   FILE holds, as a 20-digit number, the
//                                    bytes pa_stream_peek has handed the
//                                    tool so far (holes too: the tool
//                                    writes them as silence), kept up to
//                                    date at each peek since the tool ends
//                                    with _exit
// Everything else passes through. The tool may reach the libraries through
// dlsym on their handles instead of linking them: dlsym never searches a
// preloaded object, so dlsym itself is interposed too and hands out these
// functions for their names.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

typedef struct _snd_pcm snd_pcm_t;
typedef long snd_pcm_sframes_t;
typedef unsigned long snd_pcm_uframes_t;

namespace {

using DlsymFn = void* (*)(void*, const char*);

DlsymFn realDlsym() {
  static DlsymFn real = nullptr;
  if (real == nullptr) {
    for (const char* version : {"GLIBC_2.34", "GLIBC_2.2.5", "GLIBC_2.17"}) {
      real = reinterpret_cast<DlsymFn>(dlvsym(RTLD_NEXT, "dlsym", version));
      if (real != nullptr) break;
    }
  }
  return real;
}

// The library's own function: from its handle if the tool loaded it, or
// the next definition after ours if the tool links it.
void* next(const char* library, const char* name) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  void* function = handle != nullptr ? realDlsym()(handle, name) : nullptr;
  if (handle != nullptr) dlclose(handle);
  return function != nullptr ? function : realDlsym()(RTLD_NEXT, name);
}

// The library's own NAME, of type FN, looked up once per call site: the
// libraries call some of these themselves (the pulse ALSA plugin calls
// pa_stream_peek with its loop locked), so the lookup must not be a dlopen
// per call.
#define REAL(FN, LIBRARY, NAME)                                           \
  ([] {                                                                   \
    static const FN function = reinterpret_cast<FN>(next(LIBRARY, NAME)); \
    return function;                                                      \
  }())

long setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atol(value) : -1;
}

long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

long firstReadAt = -1;
long firstWakeReadAt = -1;
long firstPeekAt = -1;
long lastSuspendAt = -1;

// Whether a read at this moment falls before the first audio that setting
// `name` asks for; `since` is the first read's time, set on the first call.
bool beforeFirstAudio(const char* name, long& since) {
  const long after = setting(name);
  if (since < 0) since = nowMs();
  return after > 0 && nowMs() - since < after;
}
bool suspended = false;
thread_local bool disconnected = false;

pa_stream_notify_cb_t movedCallback = nullptr;
void* movedUserdata = nullptr;
pa_stream_request_cb_t readCallback = nullptr;
void* readUserdata = nullptr;
long firstReadableAt = -1;
bool moved = false;

// Runs on libpulse's event thread, with its lock held, as a real move does.
void onReadable(pa_stream* stream, size_t bytes, void* /*userdata*/) {
  const long at = setting("TAVRIK_FAULT_MOVE_AT_MS");
  if (firstReadableAt < 0) firstReadableAt = nowMs();
  if (at >= 0 && !moved && nowMs() - firstReadableAt >= at && movedCallback != nullptr) {
    moved = true;
    movedCallback(stream, movedUserdata);
  }
  if (readCallback != nullptr) readCallback(stream, bytes, readUserdata);
}

// libpulse peeks with its lock held, on whichever thread holds it: one
// peek at a time. No allocation and no stdio, since that thread may be
// libpulse's event thread.
std::uint64_t peekedBytes = 0;
int peekedFile = -2;  // -2: not opened yet; -1: not asked for or failed

void countPeeked(size_t bytes) {
  if (peekedFile == -2) {
    const char* path = std::getenv("TAVRIK_FAULT_COUNT_PEEKED");
    peekedFile = path != nullptr ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  }
  if (peekedFile < 0) return;
  peekedBytes += bytes;
  char digits[20];
  std::uint64_t rest = peekedBytes;
  for (int i = sizeof digits - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  // After a failed or short write the count stays behind the tool's and
  // the test that reads it fails: nothing more to do here.
  if (pwrite(peekedFile, digits, sizeof digits, 0) != static_cast<ssize_t>(sizeof digits)) {
    peekedFile = -1;
  }
}

}  // namespace

extern "C" {

int snd_pcm_open(snd_pcm_t** pcm, const char* name, int stream, int mode) {
  const long error = setting("TAVRIK_FAULT_OPEN_ERRNO");
  if (error > 0) return static_cast<int>(-error);
  using Fn = int (*)(snd_pcm_t**, const char*, int, int);
  return REAL(Fn, "libasound.so.2", "snd_pcm_open")(pcm, name, stream, mode);
}

snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  const long at = setting("TAVRIK_FAULT_SUSPEND_AT_MS");
  const long every = setting("TAVRIK_FAULT_SUSPEND_EVERY_MS");
  if (firstReadAt < 0) firstReadAt = lastSuspendAt = nowMs();
  if (at >= 0 && !suspended && nowMs() - firstReadAt >= at) {
    suspended = true;
    return -ESTRPIPE;
  }
  if (every > 0 && nowMs() - lastSuspendAt >= every) {
    lastSuspendAt = nowMs();
    return -ESTRPIPE;
  }
  if (beforeFirstAudio("TAVRIK_FAULT_FIRST_READ_MS", firstWakeReadAt)) {
    using Fn = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);
    const snd_pcm_sframes_t taken = REAL(Fn, "libasound.so.2", "snd_pcm_readi")(pcm, buffer, size);
    if (taken < 0 && taken != -EAGAIN) return taken;
    usleep(1000);  // the device's poll may still say ready: no spin meanwhile
    return -EAGAIN;
  }
  const long slow = setting("TAVRIK_FAULT_SLOW_READ_US");
  if (slow > 0) usleep(static_cast<useconds_t>(slow));
  const long heldBack = setting("TAVRIK_FAULT_HOLD_BACK");
  if (heldBack > 0) {
    using AvailFn = snd_pcm_sframes_t (*)(snd_pcm_t*);
    const snd_pcm_sframes_t avail = REAL(AvailFn, "libasound.so.2", "snd_pcm_avail")(pcm);
    if (avail < 0) return avail;
    if (avail <= heldBack) {
      // The device's poll says ready all the same: a pause, so that a
      // reader that polls and reads again does not spin meanwhile.
      usleep(1000);
      return -EAGAIN;
    }
    size = std::min<snd_pcm_uframes_t>(size, static_cast<snd_pcm_uframes_t>(avail - heldBack));
  }
  using Fn = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);
  return REAL(Fn, "libasound.so.2", "snd_pcm_readi")(pcm, buffer, size);
}

int pa_stream_get_latency(pa_stream* stream, pa_usec_t* latency, int* negative) {
  const long frozen = setting("TAVRIK_FAULT_FREEZE_AT_LATENCY");
  if (frozen > 0) kill(static_cast<pid_t>(frozen), SIGSTOP);
  using Fn = int (*)(pa_stream*, pa_usec_t*, int*);
  const int result = REAL(Fn, "libpulse.so.0", "pa_stream_get_latency")(stream, latency, negative);
  const long extra = setting("TAVRIK_FAULT_EXTRA_LATENCY_US");
  if (result == 0 && extra > 0) {
    if (negative != nullptr && *negative != 0) *latency = 0;
    if (negative != nullptr) *negative = 0;
    *latency += static_cast<pa_usec_t>(extra);
  }
  return result;
}

pa_source_info_cb_t sourceCallback = nullptr;

// The answer of a server that failed the list: one call, no entries.
void failSourceList(pa_context* context, const pa_source_info* /*info*/, int /*eol*/,
                    void* userdata) {
  if (sourceCallback == nullptr) return;
  const pa_source_info_cb_t callback = sourceCallback;
  sourceCallback = nullptr;
  callback(context, nullptr, -1, userdata);
}

pa_operation* pa_context_get_source_info_list(pa_context* context, pa_source_info_cb_t callback,
                                              void* userdata) {
  const long frozen = setting("TAVRIK_FAULT_FREEZE_AT_SOURCE_LIST");
  if (frozen > 0) kill(static_cast<pid_t>(frozen), SIGSTOP);
  const long killed = setting("TAVRIK_FAULT_KILL_AT_SOURCE_LIST");
  if (killed > 0) kill(static_cast<pid_t>(killed), SIGKILL);
  using Fn = pa_operation* (*)(pa_context*, pa_source_info_cb_t, void*);
  if (setting("TAVRIK_FAULT_SOURCE_LIST_FAILS") > 0) {
    sourceCallback = callback;
    return REAL(Fn, "libpulse.so.0", "pa_context_get_source_info_list")(context, failSourceList,
                                                                        userdata);
  }
  return REAL(Fn, "libpulse.so.0", "pa_context_get_source_info_list")(context, callback, userdata);
}

int pa_stream_disconnect(pa_stream* stream) {
  disconnected = setting("TAVRIK_FAULT_SLOW_AFTER_DISCONNECT_US") > 0;
  using Fn = int (*)(pa_stream*);
  return REAL(Fn, "libpulse.so.0", "pa_stream_disconnect")(stream);
}

void pa_threaded_mainloop_unlock(pa_threaded_mainloop* loop) {
  using Fn = void (*)(pa_threaded_mainloop*);
  REAL(Fn, "libpulse.so.0", "pa_threaded_mainloop_unlock")(loop);
  if (!disconnected) return;
  disconnected = false;
  usleep(static_cast<useconds_t>(setting("TAVRIK_FAULT_SLOW_AFTER_DISCONNECT_US")));
}

int pa_stream_peek(pa_stream* stream, const void** data, size_t* bytes) {
  using Fn = int (*)(pa_stream*, const void**, size_t*);
  const int result = REAL(Fn, "libpulse.so.0", "pa_stream_peek")(stream, data, bytes);
  if (result >= 0 && *bytes > 0 && beforeFirstAudio("TAVRIK_FAULT_FIRST_PEEK_MS", firstPeekAt)) {
    using DropFn = int (*)(pa_stream*);
    REAL(DropFn, "libpulse.so.0", "pa_stream_drop")(stream);
    *data = nullptr;
    *bytes = 0;
    return 0;
  }
  if (result >= 0 && *bytes > 0) countPeeked(*bytes);
  return result;
}

void pa_stream_set_moved_callback(pa_stream* stream, pa_stream_notify_cb_t callback,
                                  void* userdata) {
  movedCallback = callback;
  movedUserdata = userdata;
  using Fn = void (*)(pa_stream*, pa_stream_notify_cb_t, void*);
  REAL(Fn, "libpulse.so.0", "pa_stream_set_moved_callback")(stream, callback, userdata);
}

void pa_stream_set_read_callback(pa_stream* stream, pa_stream_request_cb_t callback,
                                 void* userdata) {
  readCallback = callback;
  readUserdata = userdata;
  using Fn = void (*)(pa_stream*, pa_stream_request_cb_t, void*);
  REAL(Fn, "libpulse.so.0", "pa_stream_set_read_callback")
  (stream, callback != nullptr ? onReadable : nullptr, nullptr);
}

void* dlsym(void* handle, const char* name) {
  static const struct {
    const char* name;
    void* function;
  } faked[] = {
      {"snd_pcm_open", reinterpret_cast<void*>(&snd_pcm_open)},
      {"snd_pcm_readi", reinterpret_cast<void*>(&snd_pcm_readi)},
      {"pa_stream_get_latency", reinterpret_cast<void*>(&pa_stream_get_latency)},
      {"pa_context_get_source_info_list",
       reinterpret_cast<void*>(&pa_context_get_source_info_list)},
      {"pa_stream_peek", reinterpret_cast<void*>(&pa_stream_peek)},
      {"pa_stream_disconnect", reinterpret_cast<void*>(&pa_stream_disconnect)},
      {"pa_threaded_mainloop_unlock", reinterpret_cast<void*>(&pa_threaded_mainloop_unlock)},
      {"pa_stream_set_moved_callback", reinterpret_cast<void*>(&pa_stream_set_moved_callback)},
      {"pa_stream_set_read_callback", reinterpret_cast<void*>(&pa_stream_set_read_callback)},
  };
  if (handle != RTLD_NEXT && handle != RTLD_DEFAULT) {
    for (const auto& entry : faked) {
      if (std::strcmp(entry.name, name) == 0) return entry.function;
    }
  }
  // A tail call: glibc resolves RTLD_NEXT after the object that called
  // dlsym, found by the return address, and the jump keeps the caller's
  // (sanitizer runtimes look up the functions they intercept this way).
  return realDlsym()(handle, name);
}

}  // extern "C"
