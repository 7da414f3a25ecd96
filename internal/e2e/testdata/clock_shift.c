/* Preloaded into a process whose wall clock a test shifts: CLOCK_REALTIME (and what is
 * built on it: gettimeofday, time) reads LANTIX_CLOCK_SHIFT_SECONDS ahead (or behind,
 * when negative); every other clock keeps the true time, so timers keep their pace.
 * Waits until a wall-clock deadline (a condition variable's, which libraries such as
 * the bus client compute from the shifted clock) are taken back to the true clock, so
 * that they last what their caller meant.
 *
 * The clocks are read by system call and the setting with getenv, so nothing on the
 * clock's path allocates or looks a symbol up: an allocator that reads the clock while
 * it starts (the binary's own does) finds this one ready, where a shim that resolves
 * the real functions lazily would recurse into the allocator it is called from. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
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

static int wall_clock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

int clock_gettime(clockid_t id, struct timespec* ts) {
  long r = syscall(SYS_clock_gettime, id, ts);
  if (r == 0 && wall_clock(id)) ts->tv_sec += shift_seconds();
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

typedef int (*clockwait_fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);

/* The C library's own wait, looked up on the first wait (long after the allocator has
 * started, so the look-up's allocation is harmless). */
static clockwait_fn real_clockwait(void) {
  static clockwait_fn fn = NULL;
  if (fn == NULL) fn = (clockwait_fn)dlsym(RTLD_NEXT, "pthread_cond_clockwait");
  return fn;
}

static int wait_shifted(pthread_cond_t* c, pthread_mutex_t* m, clockid_t id, const struct timespec* abstime) {
  struct timespec at = *abstime;
  if (wall_clock(id)) at.tv_sec -= shift_seconds();
  return real_clockwait()(c, m, id, &at);
}

int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t id, const struct timespec* abstime) {
  return wait_shifted(c, m, id, abstime);
}

int pthread_cond_timedwait(pthread_cond_t* restrict c, pthread_mutex_t* restrict m,
                           const struct timespec* restrict abstime) {
  /* The clock a condition variable was made with is bit 1 of its reference word
   * (0: CLOCK_REALTIME, the default; 1: CLOCK_MONOTONIC). */
  const clockid_t id = (c->__data.__wrefs & 2) ? CLOCK_MONOTONIC : CLOCK_REALTIME;
  return wait_shifted(c, m, id, abstime);
}
