"""Peak resident memory of one process (its own, not its children's): runs the command and reads
its VmHWM from /proc every few milliseconds until it ends. VmHWM only grows, so the last reading
is the peak as long as the process lives a moment after reaching it (render still ends the
browser, removes its profile and prints the report after writing the picture).

Usage: render_rss.py COMMAND... ; prints the peak in KiB, and exits with the command's status."""

import subprocess
import sys
import time


def hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
peak = 0
while proc.poll() is None:
    value = hwm(proc.pid)
    if value:
        peak = max(peak, value)
    time.sleep(0.003)
print(peak)
sys.exit(proc.returncode)
