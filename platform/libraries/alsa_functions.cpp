/*
 * Fills the libasound table by name, once per process; a failed lookup skips the rest and leaves
 * its reason in `missing`.
 */
#include "platform/libraries/alsa_functions.h"

namespace platform::libraries {

const Loaded<AlsaFunctions>& alsaLibrary() {
  static const Loaded<AlsaFunctions> loaded = [] {
    Loaded<AlsaFunctions> opened;
    Library library("libasound.so.2");
#define TAVRIK_FIND(name) library.find(#name, opened.functions.name);
    TAVRIK_ALSA_FUNCTIONS(TAVRIK_FIND)
#undef TAVRIK_FIND
    opened.missing = library.missing();
    return opened;
  }();
  return loaded;
}

}  // namespace platform::libraries
