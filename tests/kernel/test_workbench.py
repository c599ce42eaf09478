"""The workbench protocol end to end: the z9wb client against the running
runtime (download in pieces, start, stop, hot start, variables read, written
and locked, breakpoint hold and resume), each runtime on its own loopback
address."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
Z9WB = os.path.join(BIN_DIR, "z9wb")
Z9IMG = os.path.join(BIN_DIR, "z9img")
SAMPLE = os.path.join(BIN_DIR, "..", "samples", "counter.cod")
PORT = 15310

# A test application: a plain counter, a counter written with the
# lock-testing form, a breakpoint marker, and enough initial values that the
# image takes several 1000-byte pieces.
TEST_APP = """
app "WBTEST"
cycletime 20000
var count  : DINT = 0
var one    : DINT = 1
var forced : DINT = 0
var pad    : DINT[700] = 7
program main
        ADD_DINT    count, count, one
        ADD_DINT_LK forced, forced, one
        BREAK_MARK  1
        RET
END_PROGRAM
"""
COUNT, FORCED = 1, 3   # 32-bit indexes of count and forced


class WorkbenchTest(unittest.TestCase):
    def setUp(self):
        self.rt = Runtime(self.id(), port=PORT)
        self.addCleanup(self.rt.cleanup)
        self.rt.start("/wait")
        self.wait_listening()

    def wait_listening(self, timeout=10):
        self.rt.connect(wait=timeout, timeout=1).close()

    def wb(self, *args, ok=True):
        done = subprocess.run([Z9WB, "--host", self.rt.addr, "--port", str(PORT)] +
                              [str(a) for a in args], capture_output=True, text=True, timeout=20)
        if ok:
            self.assertEqual(done.returncode, 0, "z9wb %s: %s%s" % (args, done.stdout, done.stderr))
        return done.stdout.strip()

    def read(self, index):
        text = self.wb("read", "dint", index)
        return int(text.split()[0]), "(locked)" in text

    def wait_for(self, cond, what, timeout=5):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if cond():
                return
            time.sleep(0.05)
        self.fail(what)

    def advancing(self, index):
        first, _ = self.read(index)
        self.wait_for(lambda: self.read(index)[0] > first, "variable %d does not advance" % index)

    def build_test_app(self, text=TEST_APP):
        d = tempfile.mkdtemp(prefix="z9wb-")
        self.addCleanup(shutil.rmtree, d, True)
        src, out = os.path.join(d, "wbtest.z9s"), os.path.join(d, "wbtest.cod")
        with open(src, "w") as f:
            f.write(text)
        subprocess.run([Z9IMG, src, "-o", out], check=True, timeout=20)
        self.assertGreater(os.path.getsize(out), 2000)
        return out

    def test_online_change(self):
        self.assertEqual(self.wb("download", self.build_test_app(), 1000, "wbtest"),
                         "download: code file stored, the application runs")
        self.advancing(COUNT)
        # The same application counting twice per cycle.
        doubled = TEST_APP.replace("ADD_DINT    count, count, one",
                                   "ADD_DINT    count, count, one\n"
                                   "        ADD_DINT    count, count, one")
        self.assertEqual(self.wb("update", self.build_test_app(doubled), 1000), "update: update file stored (change switches to it)")
        self.assertEqual(self.wb("change", "wbtest"), "change: the application runs the new code")
        self.assertIn("application: WBTEST", self.wb("status"))
        # count now moves by 2 per cycle while forced moves by 1.
        c0, f0 = self.read(COUNT)[0], self.read(FORCED)[0]
        self.wait_for(lambda: self.read(FORCED)[0] > f0 + 10, "the changed program does not run")
        c1, f1 = self.read(COUNT)[0], self.read(FORCED)[0]
        self.assertGreater(c1 - c0, f1 - f0)

    def test_sample_download_start_stop_hot_start(self):
        self.assertEqual(self.wb("check"), "check: the runtime speaks this protocol")
        self.assertEqual(self.wb("download", SAMPLE, 1000, "counter"), "download: code file stored, the application runs")
        self.assertIn("application: COUNTER", self.wb("status"))
        self.advancing(COUNT)
        # Stop: no application; a second stop is refused.
        self.assertEqual(self.wb("stop"), "stop: the application is stopped")
        self.assertIn("application: (none)", self.wb("status"))
        self.assertEqual(self.wb("stop", ok=False), "stop: refused, 1: no application runs")
        # Cold start from the stored code file: the counter starts over.
        self.assertEqual(self.wb("start", "counter"), "start: the application runs")
        self.advancing(COUNT)
        # Stop and hot start: the counter goes on from its value at the stop.
        before, _ = self.read(COUNT)
        self.assertEqual(self.wb("stop"), "stop: the application is stopped")
        self.assertIn("raw: no application is loaded (69)", self.wb("raw", 8, 0, 4, ok=False))
        self.assertEqual(self.wb("hotstart"), "hotstart: the application runs on from its last stop")
        value, _ = self.read(COUNT)
        self.assertGreaterEqual(value, before)
        self.advancing(COUNT)

    def test_download_in_pieces_write_and_lock(self):
        image = self.build_test_app()
        self.assertEqual(self.wb("download", image, 1000, "wbtest"), "download: code file stored, the application runs")
        self.assertIn("application: WBTEST", self.wb("status"))
        self.advancing(FORCED)
        # Write and lock: the program's lock-testing writes no longer change it.
        self.wb("write", "dint", FORCED, 1000)
        self.wb("lock", "dint", FORCED)
        self.wait_for(lambda: self.read(FORCED)[1], "the lock does not show")
        value, locked = self.read(FORCED)
        self.assertTrue(locked)
        self.advancing(COUNT)
        self.assertEqual(self.read(FORCED)[0], value)
        # A locked variable can still be written by the workbench.
        self.wb("write", "dint", FORCED, 5)
        self.wait_for(lambda: self.read(FORCED)[0] == 5, "the write to a locked variable")
        self.wb("unlock", "dint", FORCED)
        self.advancing(FORCED)
        # The raw read of the lock table sees the lock gone.
        self.assertRegex(self.wb("raw", 5, FORCED, 1), "^00$")

    def test_breakpoint_hold_and_resume(self):
        image = self.build_test_app()
        self.assertEqual(self.wb("download", image, 1000, "wbtest"), "download: code file stored, the application runs")
        self.advancing(COUNT)
        # Any program (-1), matched by marker number 1.
        self.wb("break", -1, 1)
        self.wait_for(lambda: "held" in self.wb("status"), "the program is not held")
        status = self.wb("status")
        self.assertIn("held: program 1 position 16", status)
        held, _ = self.read(COUNT)
        time.sleep(0.2)
        self.assertEqual(self.read(COUNT)[0], held)
        # Clear the breakpoint and run: the program continues.
        self.wb("unbreak", -1, 1)
        self.wb("run")
        self.advancing(COUNT)
        self.assertNotIn("held", self.wb("status"))

    def test_garbage_on_one_connection_leaves_others_served(self):
        with socket.create_connection((self.rt.addr, PORT), timeout=2) as s:
            s.sendall(b"GARBAGE!" + b"Z9\x04\x01" + b"\x00" * 18)
            self.assertEqual(self.wb("check"), "check: the runtime speaks this protocol")
            # The same connection resynchronises on a valid frame.
            s.sendall(b"Z9\x00\x03\x15\x00\x01")
            got = b""
            end = time.monotonic() + 5
            while len(got) < 7 and time.monotonic() < end:
                got += s.recv(64)
            self.assertEqual(got, b"Z9\x00\x03\x15\x00\x00")


if __name__ == "__main__":
    unittest.main()
