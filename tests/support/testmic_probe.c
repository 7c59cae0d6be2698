/* testmic.sh's readiness probe: records the default source of the server
 * in PULSE_SERVER and prints how late its audio comes, in ms: the time from
 * the stream's set-up until WANT_MS of audio has arrived, less WANT_MS.
 * A warm microphone delivers about in real time (a few ms to a fragment
 * late); a null sink that still plays out what it rendered ahead delivers
 * nothing for over a second. The clock starts once the server has set the
 * stream up, so the time this process took to start and connect (seconds
 * on a busy machine) is not counted against the microphone.
 *
 *   testmic_probe FRAGMENT_MS WANT_MS
 *
 * Exit status 0 with the figure on stdout; 1 when no recording could be
 * made (the reason on stderr). */
#include <pulse/error.h>
#include <pulse/simple.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double nowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: testmic_probe FRAGMENT_MS WANT_MS\n");
    return 2;
  }
  const int fragmentMs = atoi(argv[1]);
  const int wantMs = atoi(argv[2]);
  const pa_sample_spec spec = {PA_SAMPLE_S16LE, 16000, 1};
  const unsigned bytesPerMs = 32;
  pa_buffer_attr attr = {(unsigned)-1, (unsigned)-1, (unsigned)-1, (unsigned)-1,
                         (unsigned)fragmentMs * bytesPerMs};
  int error = 0;
  pa_simple* stream = pa_simple_new(NULL, "testmic-probe", PA_STREAM_RECORD, NULL, "probe", &spec,
                                    NULL, &attr, &error);
  if (stream == NULL) {
    fprintf(stderr, "testmic_probe: %s\n", pa_strerror(error));
    return 1;
  }
  const double ready = nowMs();
  char block[32 * 10];
  for (unsigned got = 0; got < (unsigned)wantMs * bytesPerMs; got += sizeof block) {
    if (pa_simple_read(stream, block, sizeof block, &error) < 0) {
      fprintf(stderr, "testmic_probe: %s\n", pa_strerror(error));
      pa_simple_free(stream);
      return 1;
    }
  }
  printf("%.0f\n", nowMs() - ready - wantMs);
  pa_simple_free(stream);
  return 0;
}
