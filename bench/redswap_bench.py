"""The measurements of bench/redswap_bench.sh (see there)."""
import os
import signal
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "redundancy"))
from redpair import BIN, Pair, build_image  # noqa: E402

CASES = [(10, 1000), (10, 50000), (100, 1000), (100, 50000)]


def wait(predicate, timeout=30.0, step=0.002):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return time.monotonic()
        time.sleep(step)
    raise SystemExit("redswap_bench: timed out")


def count_changed(node, before):
    v = node.retain_slot1()
    return v is not None and v != before


def age_ms(pair, cycle_ms, samples=40):
    ages = []
    for _ in range(samples):
        m, b = pair.main.retain_slot1(), pair.backup.retain_slot1()
        if m is not None and b is not None:
            ages.append(max(0, m - b) * cycle_ms)
        time.sleep(0.05)
    return statistics.median(ages)


def swap_case(cycle_ms, variables):
    pair = Pair("bench-%d-%d" % (cycle_ms, variables))
    try:
        extra = "capacity B32 %d\n" % variables
        image = build_image(pair.tmp, cycle_us=cycle_ms * 1000, extra="")
        src = open(os.path.join(pair.tmp, "pair%d.z9s" % (cycle_ms * 1000))).read()
        src = src.replace('cycletime', extra + 'cycletime', 1)
        path = os.path.join(pair.tmp, "big.z9s")
        open(path, "w").write(src)
        subprocess.run([os.path.join(os.path.dirname(BIN), "z9img"), path, "-o", path[:-4] + ".cod"], check=True)
        image = open(path[:-4] + ".cod", "rb").read()
        pair.main.store_code(image)
        pair.main.start()
        pair.main.expect("START AS ACTIVE MODE")
        pair.backup.start()
        pair.main.expect("S> Complete app data sent to slave", timeout=60)
        time.sleep(2)
        age = age_ms(pair, cycle_ms)
        last = pair.backup.retain_slot1()
        pair.main.proc.send_signal(signal.SIGKILL)
        t0 = time.monotonic()
        t1 = wait(lambda: count_changed(pair.backup, last) and pair.backup.running_app())
        swap = (t1 - t0) * 1000
        # Reference: the main restarted hot from its own image of the same
        # database (written by a stop).
        pair.backup.stop()
        ref_root = pair.backup.root
        before = pair.backup.retain_slot1()
        with open(os.path.join(ref_root, "host", "settings.txt"), "w") as f:
            f.write("rotary = 0\n")
        t0 = time.monotonic()
        pair.backup.start("/hot")
        t1 = wait(lambda: count_changed(pair.backup, before) and pair.backup.running_app())
        ref = (t1 - t0) * 1000
        return age, swap, ref
    finally:
        pair.close()


def main():
    print("%-6s %-9s %14s %14s %18s" % ("cycle", "variables", "data age ms", "swap ms", "hot restart ms"))
    for cycle_ms, variables in CASES:
        age, swap, ref = swap_case(cycle_ms, variables)
        print("%-6s %-9d %14.0f %14.0f %18.0f" % ("%dms" % cycle_ms, variables, age, swap, ref))
    print("swap: kill -9 of the main to the backup's first cycle (its retained counter moves);")
    print("reference: the backup's runtime stopped and started again with /hot.")


if __name__ == "__main__":
    main()
