// Stands in for a libsndfile.so.1 whose own dependency (older_dependency.cpp,
// linked) lacks a function it calls, as after a partial upgrade. It has every
// function the tool looks up, so the tool's own lookups succeed: only a load
// that binds every symbol at once (RTLD_NOW) finds the gap before a call. A
// lazy load would let the first call end the process in the dynamic loader.
// Exported under libsndfile's own symbol version (sndfile_needing_more.map),
// so that libpulse, which needs libsndfile, loads against it as against
// the real one.
#include <cstdlib>

extern "C" {

int dependency_function_added_later();

void* sf_open_fd() { return dependency_function_added_later() == 0 ? nullptr : nullptr; }
int sf_close() { std::abort(); }
int sf_command() { std::abort(); }
const char* sf_strerror() { std::abort(); }
long sf_write_short() { std::abort(); }
}
