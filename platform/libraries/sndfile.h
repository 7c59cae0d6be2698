// Include this instead of <sndfile.h>: the calls of the file that includes it
// go to libsndfile.so.1's table (sndfile_functions.h). Only for code that has made
// sure the library is there (sndfileLibrary().missing is empty).
//
// Each name is listed twice, in TAVRIK_SNDFILE_FUNCTIONS and below (a macro
// cannot define macros). A call to a function missing below goes to the
// real symbol, which the tool's link rejects since the library is not
// linked; a name below that is missing there fails to compile. Headers of
// the library included after this one are already
// parsed, so the names below do not disturb their declarations.
#pragma once

#include "platform/libraries/sndfile_functions.h"

#define TAVRIK_SNDFILE_CALL(name) (::platform::libraries::sndfileLibrary().functions.name)

#define sf_close TAVRIK_SNDFILE_CALL(sf_close)
#define sf_command TAVRIK_SNDFILE_CALL(sf_command)
#define sf_open_fd TAVRIK_SNDFILE_CALL(sf_open_fd)
#define sf_strerror TAVRIK_SNDFILE_CALL(sf_strerror)
#define sf_write_short TAVRIK_SNDFILE_CALL(sf_write_short)
