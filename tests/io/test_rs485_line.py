"""The runtime on a simulated RS-485 line: an application of module blocks
on COM3 (checksums on) against the line simulator's models. Inputs and
range-coded analog values land in variables, outputs written by the
workbench arrive at the module, and a module taken offline shows offline and
comes back."""
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "sim"))
from runtimeproc import Runtime  # noqa: E402
import rs485sim  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")

# Type-5 record: COM3, 19200 baud, host watchdog on (3000 ms), checksums on, no delay.
LINE = struct.pack("<HHHHHHi", 16 + 24, 6, 1, 30, 0, 1, 5) + struct.pack("<6i", 3, 19200, 1, 3000, 1, 0) + b"\0\0"

SOURCE = """
app "RS485"
cycletime 10000
var lineopen : BOOL
var on : BOOL = true
var com : DINT = 3
var a1 : DINT = 1
var a2 : DINT = 2
var a3 : DINT = 3
var a4 : DINT = 4
var di : BOOL[8]
var do : BOOL[7]
var ai : REAL[8]
var fq : DINT[8]
var ok : BOOL[4]
class D_9226
class D_9235
class D_9209
class D_9145_FREQ
instance m1 D_9226
instance m2 D_9235
instance m3 D_9209
instance m4 D_9145_FREQ
program main
        CALL_FB m1, [on, com, a1, ok[0], di[0], di[1], di[2], di[3], di[4], di[5], di[6], di[7]]
        CALL_FB m2, [on, com, a2, do[0], do[1], do[2], do[3], do[4], do[5], do[6], ok[1]]
        CALL_FB m3, [on, com, a3, ok[2], ai[0], ai[1], ai[2], ai[3], ai[4], ai[5], ai[6], ai[7]]
        CALL_FB m4, [on, com, a4, ok[3], fq[0], fq[1], fq[2], fq[3], fq[4], fq[5], fq[6], fq[7]]
        RET
END_PROGRAM
data io "%s"
""" % LINE.hex()

# Variable indexes in declaration order: BOOL lineopen 1, on 2, di 3..10,
# do 11..17, ok 18..21; the 32-bit table com 1, a1..a4 2..5, ai 6..13,
# fq 14..21.
BOOL_DI, BOOL_DO, BOOL_OK = 3, 11, 18


class Rs485LineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="z9rs485-")
        src = os.path.join(self.tmp, "rs485.z9s")
        with open(src, "w") as f:
            f.write(SOURCE)
        self.image = os.path.join(self.tmp, "rs485.cod")
        subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", self.image], check=True)
        self.r = Runtime(self.id(), port=15191)
        self.addCleanup(self.r.cleanup)
        self.line = rs485sim.Line(os.path.join(self.r.root, "dev", "COM3"), checksum_on=True, baud=19200)
        self.addCleanup(self.line.close)
        self.di = self.line.add(rs485sim.DigitalModule(1, inputs=8))
        self.do = self.line.add(rs485sim.DigitalModule(2, outputs=7))
        self.ai = self.line.add(rs485sim.AnalogInputModule(3, 8, [0x08]))  # one type for all: +-10 V
        self.fq = self.line.add(rs485sim.CounterModule(4, 8))
        folder = os.path.join(self.r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        with open(self.image, "rb") as s, open(os.path.join(folder, "z9.cod"), "wb") as d:
            d.write(s.read())

    def wb(self, *args):
        out = subprocess.run([os.path.join(BIN_DIR, "z9wb"), "--host", self.r.addr, "--port", str(self.r.port)]
                             + [str(a) for a in args], capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        words = out.stdout.split()
        return words[-1] if words else ""

    def until(self, what, check, timeout=15.0):
        end = time.time() + timeout
        while time.time() < end:
            if check():
                return
            time.sleep(0.1)
        self.fail("timed out waiting for " + what)

    def test_modules_on_the_line(self):
        self.di.inputs = [True, False, True, False, False, True, False, True]
        self.ai.values = [5.0, -2.5, -10.0, 0.0, 0.0, 0.0, 0.0, 7.5]
        self.fq.counts = [100, 200, 0xFFFFFFFF, 0, 0, 0, 0, 7]
        r = self.r
        r.start()
        r.expect("HM-")
        r.wait_status("Project: RS485")
        self.until("the line open", lambda: self.wb("read", "bool", 1) == "1")
        for i in range(4):
            self.until("module %d online" % (i + 1), lambda i=i: self.wb("read", "bool", BOOL_OK + i) == "1")
        # Inputs and range-coded values in the variables.
        self.assertEqual([self.wb("read", "bool", BOOL_DI + k) for k in range(8)],
                         ["1", "0", "1", "0", "0", "1", "0", "1"])
        ai0 = self.wb("read", "real", 6)
        self.assertAlmostEqual(float(ai0), 5.0, places=2)
        self.assertAlmostEqual(float(self.wb("read", "real", 7)), -2.5, places=2)
        self.assertAlmostEqual(float(self.wb("read", "real", 8)), -10.0, places=2)
        self.assertAlmostEqual(float(self.wb("read", "real", 13)), 7.5, places=2)
        self.assertEqual(self.wb("read", "dint", 14), "100")
        self.assertEqual(self.wb("read", "dint", 16), "-1")
        # Outputs written by the workbench arrive at the module.
        self.wb("write", "bool", BOOL_DO + 0, 1)
        self.wb("write", "bool", BOOL_DO + 6, 1)
        self.until("the outputs at the module", lambda: self.do.outputs == [True, False, False, False, False, False, True])
        # The host watchdog was set and the broadcast keeps it alive.
        self.until("the watchdog set", lambda: self.do.watchdog_on and self.do.watchdog_units == 30)
        time.sleep(4)
        self.assertEqual(self.do.status & 4, 0)
        # A module taken offline shows offline, and comes back.
        self.di.offline = True
        self.until("module 1 offline", lambda: self.wb("read", "bool", BOOL_OK) == "0", timeout=30)
        self.assertEqual(self.wb("read", "bool", BOOL_OK + 1), "1")
        self.di.inputs = [False] * 7 + [True]
        self.di.offline = False
        self.until("module 1 back", lambda: self.wb("read", "bool", BOOL_OK) == "1", timeout=30)
        self.until("its new inputs", lambda: self.wb("read", "bool", BOOL_DI + 7) == "1"
                   and self.wb("read", "bool", BOOL_DI) == "0")
        self.assertEqual(r.stop(), 0)

    def test_bad_replies_change_no_variable(self):
        self.di.inputs = [True] * 8
        r = self.r
        r.start()
        r.wait_status("Project: RS485")
        self.until("module 1 online", lambda: self.wb("read", "bool", BOOL_OK) == "1")
        self.assertEqual(self.wb("read", "bool", BOOL_DI), "1")
        for fault in ("checksum", "lead", "garbage", "long"):
            self.di.fault = fault
            self.di.inputs = [False] * 8
            self.until("module 1 offline (%s)" % fault, lambda: self.wb("read", "bool", BOOL_OK) == "0", timeout=30)
            self.assertEqual(self.wb("read", "bool", BOOL_DI), "1")
            self.di.fault = "none"
            self.di.inputs = [True] * 8
            self.until("module 1 back", lambda: self.wb("read", "bool", BOOL_OK) == "1", timeout=30)
        # A babbling device on the line: the others keep going once it stops.
        self.line.babble = True
        time.sleep(1)
        self.line.babble = False
        self.until("module 2 online", lambda: self.wb("read", "bool", BOOL_OK + 1) == "1", timeout=30)
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
