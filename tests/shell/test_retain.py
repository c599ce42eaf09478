"""Process test of the retain memory: a variable bound to a retain slot keeps
its value across a kill -9 of the runtime and a cold start after it."""
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")

# Counts its cycles (10 ms each) in a DINT bound to retain slot 1.
RETAINED_COUNTER = """
app "RETCNT"
cycletime 10000
var count : DINT = 0
var one   : DINT = 1
var slot  : DINT = 1
var ok    : BOOL
function RETAIN_VAR
program main
        CALL_CF RETAIN_VAR, [DINT, count, slot, ok], BOOL
        ADD_DINT count, count, one
        RET
END_PROGRAM
"""


def slot1(root):
    """Retain slot 1 (battery offset 0), or None before the memory exists."""
    try:
        with open(os.path.join(root, "host", "battery.bin"), "rb") as f:
            return struct.unpack("<i", f.read(4))[0]
    except (OSError, struct.error):
        return None


class RetainProcessTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="z9retain-")
        src = os.path.join(self.tmp, "retcnt.z9s")
        with open(src, "w") as f:
            f.write(RETAINED_COUNTER)
        out = os.path.join(self.tmp, "retcnt.cod")
        subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", out], check=True)
        with open(out, "rb") as f:
            self.image = f.read()

    def runtime(self, root=None):
        r = Runtime(self.id(), root=root)
        self.addCleanup(r.cleanup)
        return r

    def wait_slot(self, root, above, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            v = slot1(root)
            if v is not None and v > above:
                return v
            time.sleep(0.02)
        raise AssertionError("retain slot 1 stayed at %r" % slot1(root))

    def test_a_retained_value_survives_kill_9_and_the_next_cold_start_continues_it(self):
        r = self.runtime()
        folder = os.path.join(r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "z9.cod"), "wb") as f:
            f.write(self.image)
        r.start()
        r.wait_status("Project: RETCNT")
        self.wait_slot(r.root, 20)
        r.proc.send_signal(signal.SIGKILL)
        r.proc.wait(timeout=10)
        kept = slot1(r.root)
        self.assertGreater(kept, 20)
        self.assertFalse(os.path.exists(os.path.join(r.root, "z9.hot")))

        again = self.runtime(root=r.root)
        again.start("/cold")
        again.wait_status("Project: RETCNT")
        # The first cycle restores the kept count and goes on from it; a cold
        # start without the retain memory would have begun again from 0.
        seen = []
        end = time.monotonic() + 10.0
        while time.monotonic() < end and not (seen and seen[-1] > kept):
            v = slot1(r.root)
            seen.append(v)
            time.sleep(0.005)
        self.assertTrue(all(v >= kept for v in seen), (kept, seen[:20]))
        self.assertGreater(seen[-1], kept)
        self.assertEqual(again.stop(), 0)
        self.assertGreater(slot1(r.root), kept)


if __name__ == "__main__":
    unittest.main()
