"""A standalone runtime takes its boards from the host settings: an 8-input
board in slot 1 whose inputs the settings switch on reaches the
application's BOOL variables, a configured slot without a board raises its
board error, and the watchdog (short in the settings) stays refreshed by the
main loop while the application runs."""
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")


def record(first, slot, group, count, type_code, params=()):
    head = struct.pack("<HHHHHHi", 16 + 4 * len(params), 6, first, slot, group, count, type_code)
    return head + b"".join(struct.pack("<i", p) for p in params)


IO = (record(1, 1, 0, 8, 0x9310) +        # 8 inputs, ID 18, in slot 1
      record(9, 2, 0, 8, 0x9317) +        # 8 outputs, ID 16, in slot 2: no board there
      b"\x00\x00")

SOURCE = """
app "BOARDS"
cycletime 10000
var in : BOOL[8]
var out : BOOL[8]
program main
        RET
END_PROGRAM
data io "%s"
""" % IO.hex()


class StandaloneBoardsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="z9io-")
        src = os.path.join(self.tmp, "boards.z9s")
        with open(src, "w") as f:
            f.write(SOURCE)
        self.image = os.path.join(self.tmp, "boards.cod")
        subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", self.image], check=True)

    def wb(self, r, *args):
        out = subprocess.run([os.path.join(BIN_DIR, "z9wb"), "--host", r.addr, "--port", str(r.port)]
                             + list(args), capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout.strip()

    def test_settings_boards_reach_the_application(self):
        r = Runtime(self.id(), port=15180)
        self.addCleanup(r.cleanup)
        os.makedirs(os.path.join(r.root, "host"), exist_ok=True)
        with open(os.path.join(r.root, "host", "settings.txt"), "w") as f:
            f.write("slot1 = digital 18 0x85\nwatchdog_ms = 3000\n")
        folder = os.path.join(r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        with open(self.image, "rb") as src, open(os.path.join(folder, "z9.cod"), "wb") as dst:
            dst.write(src.read())
        r.start()
        r.expect("HM-")
        r.wait_status("Project: BOARDS")
        values = [self.wb(r, "read", "bool", str(i)) for i in range(1, 9)]
        self.assertEqual([v.split()[-1] for v in values],
                         ["1", "0", "1", "0", "0", "0", "0", "1"])
        time.sleep(9)  # past the error pass and three times the watchdog's timeout
        self.assertIsNone(r.proc.poll(), "the watchdog ended the process")
        errors = self.wb(r, "errors")
        self.assertIn("502", errors)
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
