// Stands in for a libpulse or an alsa-lib that lacks functions the tool
// calls (an older or a stripped-down build): it has the first few the tool
// looks up, not the rest. None of them may ever be called.
#include <cstdlib>

extern "C" {

void pa_context_connect() { std::abort(); }
void pa_context_disconnect() { std::abort(); }
void snd_lib_error_set_handler() { std::abort(); }
void snd_pcm_avail() { std::abort(); }
}
