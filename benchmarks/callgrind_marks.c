/* Marks for benchmarks/instructions.py, called through ctypes from a
   process that runs under callgrind: zero the counts, then dump them with a
   label once a measured loop has run. Outside valgrind they do nothing. */
#include <valgrind/callgrind.h>

void marks_zero(void)
{
    CALLGRIND_ZERO_STATS;
}

void marks_dump(const char *label)
{
    CALLGRIND_DUMP_STATS_AT(label);
}
