"""CPU time of a whole process (user + system, every thread, ended ones included), in
seconds; benchmarks divide its difference by the wall clock's.

Read from the process's CPU clock, to the nanosecond: /proc's counters move in
scheduler ticks (10 ms), a third of a per cent of a core over a 3 s measurement,
which is the size of the differences some benchmarks look at. /proc where the clock
cannot be read."""
import os
import time

TICK = os.sysconf("SC_CLK_TCK")


def _process_clock(pid):
    # The kernel's clock id of another process's CPU time (scheduler accounting).
    return ((~pid) << 3) | 2


def cpu_of(pid):
    try:
        return time.clock_gettime(_process_clock(pid))
    except OSError:
        pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK
