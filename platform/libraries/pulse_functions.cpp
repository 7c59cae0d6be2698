/*
 * Resolves the libpulse functions into one table shared by every caller.
 */
#include "platform/libraries/pulse_functions.h"

namespace platform::libraries {

const Loaded<PulseFunctions>& pulseLibrary() {
  static const Loaded<PulseFunctions> loaded = [] {
    Loaded<PulseFunctions> opened;
    // Library has no destructor that closes its handle, so the table's pointers outlive this
    // local.
    Library library("libpulse.so.0");
#define TAVRIK_FIND(name) library.find(#name, opened.functions.name);
    TAVRIK_PULSE_FUNCTIONS(TAVRIK_FIND)
#undef TAVRIK_FIND
    opened.missing = library.missing();
    return opened;
  }();
  return loaded;
}

}  // namespace platform::libraries
