"""The runtime's millisecond tick started shortly before its 32-bit wrap
(setting tick_start): the sample application's cycles go on across the wrap,
and the cycle clock in the status record wraps with the tick."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "shell"))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
SOURCE_DIR = os.environ.get("Z9_SOURCE_DIR", ".")
PORT = 15260
COUNT = 1  # 32-bit index of the sample's cycle counter


class TickWrapTest(unittest.TestCase):
    def setUp(self):
        self.rt = Runtime(self.id(), port=PORT)
        self.addCleanup(self.rt.cleanup)
        os.makedirs(os.path.join(self.rt.root, "host"), exist_ok=True)
        with open(os.path.join(self.rt.root, "host", "settings.txt"), "w") as f:
            f.write("tick_start = %d\n" % (2**32 - 1500))  # wraps 1.5 s after the start
        folder = os.path.join(self.rt.root, "System_Disk", "Orvane")
        os.makedirs(folder)
        subprocess.run([os.path.join(BIN_DIR, "z9img"), os.path.join(SOURCE_DIR, "samples", "counter.z9s"),
                        "-o", os.path.join(folder, "z9.cod")], check=True, timeout=30)

    def wb(self, *args):
        done = subprocess.run([os.path.join(BIN_DIR, "z9wb"), "--host", self.rt.addr, "--port", str(PORT)] +
                              [str(a) for a in args], capture_output=True, text=True, timeout=20)
        self.assertEqual(done.returncode, 0, "z9wb %s: %s%s" % (args, done.stdout, done.stderr))
        return done.stdout.strip()

    def count(self):
        return int(self.wb("read", "dint", COUNT).split()[0])

    def cycle_clock(self):
        """Status record bytes 28-31: the cycle clock of the last cycle."""
        return int.from_bytes(bytes.fromhex(self.wb("raw", 0, 28, 4)), "little")

    def wait_for(self, cond, what, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if cond():
                return
            time.sleep(0.05)
        self.fail(what)

    def test_cycles_go_on_across_the_wrap(self):
        started = time.monotonic()
        self.rt.start()
        self.rt.wait_status("Project: COUNTER", timeout=10)
        self.rt.connect(wait=10, timeout=1).close()
        self.wait_for(lambda: 0 < self.cycle_clock() < 2**31, "the cycle clock never wrapped")
        # Wrapped from the setting's start, not a tick that was small anyway:
        # it counts the milliseconds since the wrap, 1.5 s after the start.
        self.assertLess(self.cycle_clock(), (time.monotonic() - started) * 1000)
        after = self.count()
        self.wait_for(lambda: self.count() >= after + 3, "no cycles after the wrap")
        self.assertLess(self.cycle_clock(), 2**31)
        self.assertEqual(self.rt.stop(), 0)


if __name__ == "__main__":
    unittest.main()
