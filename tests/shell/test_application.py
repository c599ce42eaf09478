"""Process tests of the application control on the real binary: the start at
boot (cold, hot with /hot, none with /wait), the stop at SIGTERM with its
hot-restart image, and the status file."""
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")

# Counts its cycles (10 ms each) in the first DINT.
COUNTER = """
app "COUNTER"
cycletime 10000
var count : DINT = 0
var one   : DINT = 1
program main
        ADD_DINT count, count, one
        RET
END_PROGRAM
"""


def build_image(tmp):
    src = os.path.join(tmp, "counter.z9s")
    with open(src, "w") as f:
        f.write(COUNTER)
    out = os.path.join(tmp, "counter.cod")
    subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", out], check=True)
    with open(out, "rb") as f:
        return f.read()


def hot_count(root):
    """The first DINT of the database image in the hot-restart file."""
    with open(os.path.join(root, "z9.hot"), "rb") as f:
        image = f.read()
    offset = 640
    for n in range(40):
        _, raw, item, _, _, cap = struct.unpack_from("<IIHHHH", image, 16 * n)
        size = raw or item * cap
        if n == 8:  # 32-bit variables, numbered from 1
            return struct.unpack_from("<i", image, offset + 4)[0]
        offset += (size + 7) // 8 * 8
    raise AssertionError("no table 8")


class ApplicationControlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="z9app-")
        cls.image = build_image(cls.tmp)

    def runtime(self, root=None):
        r = Runtime(self.id(), root=root)
        self.addCleanup(r.cleanup)
        return r

    def store_code(self, r):
        folder = os.path.join(r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "z9.cod"), "wb") as f:
            f.write(self.image)

    def run_for(self, r, seconds, *args):
        r.start(*args)
        r.expect("HM-")
        time.sleep(seconds)
        self.assertEqual(r.stop(), 0)

    def test_boot_starts_cold_and_sigterm_writes_the_hot_restart_image(self):
        r = self.runtime()
        self.store_code(r)
        started = time.monotonic()
        r.start()
        shown = r.wait_status("Project: COUNTER, Extra_port: None")
        self.assertLess(shown - started, 1.0 + 0.5)  # within a second of the start (+ spawn)
        time.sleep(0.5)
        self.assertEqual(r.stop(), 0)
        self.assertIn("Project: No application", r.status_file())
        self.assertGreater(hot_count(r.root), 10)

    def test_hot_after_a_stop_continues_from_the_saved_values(self):
        r = self.runtime()
        self.store_code(r)
        self.run_for(r, 0.5)
        first = hot_count(r.root)
        self.assertGreater(first, 0)
        again = self.runtime(root=r.root)
        again.start("/hot")
        again.wait_status("Project: COUNTER")
        time.sleep(0.3)
        self.assertEqual(again.stop(), 0)
        self.assertGreater(hot_count(r.root), first)

    def test_cold_start_begins_from_the_initial_values(self):
        r = self.runtime()
        self.store_code(r)
        self.run_for(r, 1.0)
        first = hot_count(r.root)
        again = self.runtime(root=r.root)
        again.start("/cold")
        again.wait_status("Project: COUNTER")
        self.assertEqual(again.stop(), 0)
        self.assertLess(hot_count(r.root), first)

    def test_wait_starts_nothing(self):
        r = self.runtime()
        self.store_code(r)
        r.start("/wait")
        r.expect("HM-")
        time.sleep(0.5)
        self.assertNotIn("Project: COUNTER", r.status_file())
        self.assertEqual(r.stop(), 0)
        self.assertFalse(os.path.exists(os.path.join(r.root, "z9.hot")))

    def test_hot_without_a_hot_restart_image_leaves_no_application(self):
        r = self.runtime()
        self.store_code(r)
        r.start("/hot", "/wait")
        r.expect("HM-")
        time.sleep(0.5)
        self.assertNotIn("Project:", r.status_file())
        self.assertEqual(r.stop(), 0)

    def test_no_code_file_runs_without_an_application(self):
        r = self.runtime()
        r.start()
        r.expect("HM-")
        time.sleep(0.3)
        self.assertIsNone(r.proc.poll())
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
