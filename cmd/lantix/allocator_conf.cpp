// The allocator's settings, built into every program that links it (the lantix
// executable and the benchmarks that measure its memory), not left to the
// environment. A large request (a what-if evaluation, a dependency report, an
// import) frees hundreds of megabytes at its end; these settings hand them back to
// the system by themselves, off every caller's time:
// - background_thread: a thread of the allocator's own returns freed pages, so an
//   arena whose threads went idle after the request still gives back;
// - dirty_decay_ms 1000: freed pages are kept about a second for reuse, then
//   returned (the default keeps them ten);
// - muzzy_decay_ms 0: pages returned are unmapped at once rather than left to the
//   kernel's lazy reclaim, where they still count in the resident set.
// - narenas 8: threads share eight arenas rather than four per processor. A request
//   whose pages are read and computed on helper threads starts and ends a few
//   threads each time; spread over sixty arenas each kept some pages of its own, and
//   what the process held crept up by a fraction of a MiB with every such request.
// jemalloc reads the symbol when it starts; the environment (MALLOC_CONF) may still
// add to it for a diagnosis.
extern "C" {
__attribute__((used, visibility("default"))) const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:8";
}
