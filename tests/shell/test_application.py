"""Process tests of the application control on the real binary: the start at
boot (cold, hot with /hot, none with /wait), the stop at SIGTERM with its
hot-restart image, and the status file."""
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from runtimeproc import Runtime, read_exact  # noqa: E402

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


def frame(kind, data=b""):
    return b"Z9" + struct.pack(">H", len(data) + 1) + bytes([kind]) + data


class Workbench:
    """Raw workbench frames on the communication server's TCP port."""

    def __init__(self, r):
        self.sock = r.connect(wait=5)

    def status(self, kind, data):
        self.sock.sendall(frame(kind, data))
        answer = read_exact(self.sock, 7)
        assert answer[:5] == b"Z9\x00\x03" + bytes([kind]), answer
        return struct.unpack(">H", answer[5:7])[0]

    def download(self, kind, data=b"", name=b"z9", file=1):
        return self.status(kind, bytes([file]) + struct.pack(">I", len(data)) + name + b"\x00" + data)

    def close(self):
        self.sock.close()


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
        r.start()
        r.expect("HM-")  # the shell is up; the application starts now
        started = time.monotonic()
        shown = r.wait_status("Project: COUNTER, Extra_port: None")
        # The shell takes a changed status line within 100 ms; the bound has
        # room for a loaded machine.
        self.assertLess(shown - started, 2.0)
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

    def counter_with_workbench(self):
        """The counter running, and a workbench connection to it."""
        r = self.runtime()
        self.store_code(r)
        r.start()
        r.wait_status("Project: COUNTER")
        wb = Workbench(r)
        self.addCleanup(wb.close)
        return r, wb

    def code_file(self, r):
        with open(os.path.join(r.root, "System_Disk", "Orvane", "z9.cod"), "rb") as f:
            return f.read()

    def test_a_code_download_while_running_is_refused_and_leaves_the_code_file(self):
        r, wb = self.counter_with_workbench()
        self.assertEqual(wb.download(2), 1)  # open
        self.assertEqual(wb.download(3, b"\x01\x02"), 1)  # write
        self.assertEqual(wb.download(4), 1)  # close: the truth, nothing stored
        self.assertEqual(self.code_file(r), self.image)
        self.assertIn("Project: COUNTER", r.status_file())
        self.assertEqual(r.stop(), 0)

    def test_stop_download_and_close_starts_the_new_application(self):
        r, wb = self.counter_with_workbench()
        self.assertEqual(wb.status(5, b"\x00\x00z9\x00"), 0)  # stop
        self.assertEqual(wb.status(5, b"\x00\x00z9\x00"), 1)  # nothing left to stop
        r.wait_status("Project: No application")
        other = self.image.replace(b"COUNTER", b"COUNTR2")
        self.assertEqual(wb.download(2), 0)
        for at in range(0, len(other), 500):
            self.assertEqual(wb.download(3, other[at:at + 500]), 0)
        self.assertEqual(wb.download(4, name=b"COUNTR2"), 0)  # the start's result
        r.wait_status("Project: COUNTR2")
        self.assertEqual(self.code_file(r), other)
        self.assertEqual(wb.status(6, b"\x01\x00x\x00"), 1)  # a start while running: refused
        self.assertEqual(r.stop(), 0)

    def test_exit_chord_at_start_up_stops_the_started_application_and_the_process_stays(self):
        r = self.runtime()
        self.store_code(r)
        r.start()
        r.expect("HM-")
        r.signal(signal.SIGUSR1)  # the exit chord, held from the start
        r.wait_status("Project: No application")
        self.assertTrue(os.path.exists(os.path.join(r.root, "z9.hot")))
        self.assertIsNone(r.proc.poll())
        self.assertEqual(r.stop(), 0)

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
