// libsndfile, which writes the WAV file, reached through a table filled at run time (see
// library.h).
#pragma once

#include <sndfile.h>

#include "platform/libraries/library.h"

// Every libsndfile.so.1 function the tool calls. Declared from the library's own
// header, so the compiler checks each call against the real signature. A
// function newly called goes here and in sndfile.h.
#define TAVRIK_SNDFILE_FUNCTIONS(X) \
  X(sf_close)                       \
  X(sf_command)                     \
  X(sf_open_fd)                     \
  X(sf_strerror)                    \
  X(sf_write_short)

namespace platform::libraries {

struct SndfileFunctions {
#define TAVRIK_DECLARE(name) decltype(&::name) name;
  TAVRIK_SNDFILE_FUNCTIONS(TAVRIK_DECLARE)
#undef TAVRIK_DECLARE
};

// libsndfile.so.1, opened on first call; thread-safe.
const Loaded<SndfileFunctions>& sndfileLibrary();

}  // namespace platform::libraries
