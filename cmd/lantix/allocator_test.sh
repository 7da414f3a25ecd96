#!/usr/bin/env bash
# The built executable runs on jemalloc with the settings it carries itself (a
# background thread, a second of dirty decay, no muzzy pages, eight arenas), whatever the
# environment holds: jemalloc's own statistics, printed at exit, say which options
# are in force. Usage: allocator_test.sh path/to/lantix
set -uo pipefail
lantix=${1:?usage: allocator_test.sh path/to/lantix}
out=$(env -u MALLOC_CONF MALLOC_CONF=stats_print:true "$lantix" --help 2>&1 >/dev/null); rc=$?
failures=0
[ "$rc" -eq 0 ] || { echo "FAIL lantix --help exited $rc"; failures=$((failures + 1)); }
for want in "Begin jemalloc statistics" "opt.background_thread: true" "opt.dirty_decay_ms: 1000" "opt.muzzy_decay_ms: 0" "opt.narenas: 8"; do
  if grep -qF -- "$want" <<<"$out"; then echo "ok: $want"; else echo "FAIL: the statistics lack \"$want\""; failures=$((failures + 1)); fi
done
if [ $failures -ne 0 ]; then grep -E "^(Version|  opt\.)" <<<"$out" | head -40; exit 1; fi
echo "the executable's allocator holds its settings"
