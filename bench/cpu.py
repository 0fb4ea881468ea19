"""CPU time of a whole process (user + system) from /proc, in seconds; benchmarks
divide its difference by the wall clock's."""
import os

TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK
