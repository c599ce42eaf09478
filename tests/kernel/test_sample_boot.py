"""The sample application starts cold from the stored code file at boot, runs
its cycles, and a stop followed by a hot start continues from its values."""
import os
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
SOURCE_DIR = os.environ.get("Z9_SOURCE_DIR", ".")


def dint(image, index):
    """DINT variable `index` of a saved database block (table 8)."""
    table0 = struct.unpack_from("<I", image, 0)[0]
    table8 = struct.unpack_from("<I", image, 8 * 16)[0]
    block = table0 - 640  # table 0 starts right after the 40 descriptors
    return struct.unpack_from("<i", image, table8 - block + 4 * index)[0]


def cycle_count(image):
    table0 = struct.unpack_from("<I", image, 0)[0]
    return struct.unpack_from("<I", image, table0 - (table0 - 640) + 36)[0]


class SampleBootTest(unittest.TestCase):
    def runtime(self, root=None):
        r = Runtime(self.id(), root=root, port=15230)
        self.addCleanup(r.cleanup)
        return r

    def store_sample(self, root):
        folder = os.path.join(root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        subprocess.run([os.path.join(BIN_DIR, "z9img"), os.path.join(SOURCE_DIR, "samples", "counter.z9s"),
                        "-o", os.path.join(folder, "z9.cod")], check=True, timeout=30)

    def hot_image(self, root):
        with open(os.path.join(root, "z9.hot"), "rb") as f:
            return f.read()

    def test_cold_at_boot_then_hot_start_continues(self):
        r = self.runtime()
        self.store_sample(r.root)
        r.start()
        r.wait_status("Project: COUNTER", timeout=10)
        time.sleep(0.6)  # a few 100 ms cycles
        self.assertEqual(r.stop(), 0)
        first = self.hot_image(r.root)
        count = dint(first, 1)
        self.assertGreater(count, 0)
        self.assertEqual(cycle_count(first), count)  # the counter counts the cycles

        again = self.runtime(root=r.root)
        again.start("/hot")
        again.wait_status("Project: COUNTER", timeout=10)
        time.sleep(0.6)
        self.assertEqual(again.stop(), 0)
        second = self.hot_image(r.root)
        self.assertGreater(dint(second, 1), count)
        self.assertEqual(cycle_count(second), dint(second, 1))

    def test_without_a_code_file_no_application_starts(self):
        r = self.runtime()
        r.start()
        r.wait_status("Elapsed time", timeout=10)
        time.sleep(0.3)
        self.assertNotIn("Project:", r.status_file())
        self.assertEqual(r.stop(), 0)
        self.assertFalse(os.path.exists(os.path.join(r.root, "z9.hot")))


if __name__ == "__main__":
    unittest.main()
