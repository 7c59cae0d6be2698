/*
 * Builds the libsndfile table from the library found at run time.
 */
#include "platform/libraries/sndfile_functions.h"

namespace platform::libraries {

const Loaded<SndfileFunctions>& sndfileLibrary() {
  static const Loaded<SndfileFunctions> loaded = [] {
    Loaded<SndfileFunctions> opened;
    Library library("libsndfile.so.1");
#define TAVRIK_FIND(name) library.find(#name, opened.functions.name);
    // One find per listed name; sndfile.h's macros would break the member access here, so it is
    // not included.
    TAVRIK_SNDFILE_FUNCTIONS(TAVRIK_FIND)
#undef TAVRIK_FIND
    opened.missing = library.missing();
    return opened;
  }();
  return loaded;
}

}  // namespace platform::libraries
