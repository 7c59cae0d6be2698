// Where libsndfile is linked in (Windows and macOS have no system copy to
// open at run time): the table the shared code calls through holds the
// linked functions, and is never missing.
#include "platform/libraries/sndfile_functions.h"

namespace platform::libraries {

const Loaded<SndfileFunctions>& sndfileLibrary() {
  static const Loaded<SndfileFunctions> linked = [] {
    Loaded<SndfileFunctions> table;
#define TAVRIK_LINK(name) table.functions.name = &::name;
    TAVRIK_SNDFILE_FUNCTIONS(TAVRIK_LINK)
#undef TAVRIK_LINK
    return table;
  }();
  return linked;
}

}  // namespace platform::libraries
