/* Preloaded into a process whose wall clock a test shifts: CLOCK_REALTIME (and what is
 * built on it: gettimeofday, time) reads LANTIX_CLOCK_SHIFT_SECONDS ahead (or behind,
 * when negative); every other clock keeps the true time, so timers keep their pace.
 *
 * The clocks are read by system call and the setting with getenv, so nothing here
 * allocates or looks a symbol up: an allocator that reads the clock while it starts
 * (the binary's own does) finds this one ready, where a shim that resolves the real
 * functions lazily would recurse into the allocator it is called from. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long shift_seconds(void) {
  static volatile int read_once = 0;
  static volatile long shift = 0;
  if (!read_once) {
    const char* s = getenv("LANTIX_CLOCK_SHIFT_SECONDS");
    shift = s ? strtol(s, NULL, 10) : 0;
    read_once = 1;
  }
  return shift;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  long r = syscall(SYS_clock_gettime, id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift_seconds();
  return (int)r;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  (void)tz;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}
