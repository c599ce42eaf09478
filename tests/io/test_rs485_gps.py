"""The GPS and analog output module blocks on a simulated RS-485 line: the
GPS module's time sets the controller's clock (its offset from the host's,
kept in ROOT/host/clock_offset.txt; the host's clock stays as it is), its
position lands in variables, and analog outputs reach their module formatted
by the channel types the module reported."""
import calendar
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

# COM5, 38400 baud, host watchdog off, checksums off, no delay.
LINE = struct.pack("<HHHHHHi", 16 + 24, 6, 1, 30, 0, 1, 5) + struct.pack("<6i", 5, 38400, 0, 3000, 0, 0) + b"\0\0"

SOURCE = """
app "GPSAO"
cycletime 10000
var lineopen : BOOL
var on : BOOL = true
var com : DINT = 5
var a1 : DINT = 1
var a2 : DINT = 2
var zh : DINT = 2
var zm : DINT = 0
var dout : BOOL
var ok : BOOL[2]
var valid : BOOL
var dt : DINT[7]
var pv : BOOL
var lat : REAL
var lon : REAL
var ao : REAL[4]
class D_9403
class D_9118
instance g D_9403
instance o D_9118
program main
        CALL_FB g, [on, com, a1, on, zh, zm, dout, ok[0], valid, dt[0], dt[1], dt[2], dt[3], dt[4], dt[5], dt[6], pv, lat, lon]
        CALL_FB o, [on, com, a2, ao[0], ao[1], ao[2], ao[3], ok[1]]
        RET
END_PROGRAM
data io "%s"
""" % LINE.hex()

# BOOL: lineopen 1, on 2, dout 3, ok 4..5, valid 6, pv 7; 32-bit: com 1, a1 2,
# a2 3, zh 4, zm 5, dt 6..12, lat 13, lon 14, ao 15..18.
OK, VALID, PV = 4, 6, 7
DT, LAT, LON, AO = 6, 13, 14, 15


class GpsLineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="z9gps-")
        src = os.path.join(self.tmp, "gps.z9s")
        with open(src, "w") as f:
            f.write(SOURCE)
        image = os.path.join(self.tmp, "gps.cod")
        subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", image], check=True)
        self.r = Runtime(self.id(), port=15192)
        self.addCleanup(self.r.cleanup)
        self.line = rs485sim.Line(os.path.join(self.r.root, "dev", "COM5"), baud=38400)
        self.addCleanup(self.line.close)
        self.gps = self.line.add(rs485sim.GpsModule(1))
        self.ao = self.line.add(rs485sim.AnalogOutputModule(2, 4, "0312"))
        folder = os.path.join(self.r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        with open(image, "rb") as s, open(os.path.join(folder, "z9.cod"), "wb") as d:
            d.write(s.read())

    def wb(self, *args):
        out = subprocess.run([os.path.join(BIN_DIR, "z9wb"), "--host", self.r.addr, "--port", str(self.r.port)]
                             + [str(a) for a in args], capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        words = out.stdout.split()
        return words[-1] if words else ""

    def until(self, what, check, timeout=20.0):
        end = time.time() + timeout
        while time.time() < end:
            if check():
                return
            time.sleep(0.1)
        self.fail("timed out waiting for " + what)

    def test_gps_sets_the_controller_clock_and_outputs_reach_the_module(self):
        # The module reports 20 June 2031, 10:15:30 UTC: far from the host's date.
        self.gps.utc = time.struct_time((2031, 6, 20, 10, 15, 30, 4, 171, 0))
        self.gps.fixed = True
        self.gps.latitude, self.gps.longitude = -33.8688, 151.2093
        r = self.r
        r.start()
        r.wait_status("Project: GPSAO")
        self.until("the GPS module online", lambda: self.wb("read", "bool", OK) == "1")
        self.until("a valid time", lambda: self.wb("read", "bool", VALID) == "1")
        self.assertEqual([self.wb("read", "dint", DT + k) for k in range(6)],
                         ["2031", "6", "20", "12", "15", "30"])  # UTC + 2 h
        self.assertEqual(self.wb("read", "bool", PV), "1")
        self.assertAlmostEqual(float(self.wb("read", "real", LAT)), -33.8688, places=3)
        self.assertAlmostEqual(float(self.wb("read", "real", LON)), 151.2093, places=3)
        # The clock is set at the next date request (within 30 s), through
        # the offset only.
        offset_file = os.path.join(r.root, "host", "clock_offset.txt")

        def offset():
            try:
                with open(offset_file) as f:
                    return int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                return 0
        host_before = time.time()
        self.until("the clock offset", lambda: abs(offset()) > 3600 * 1000, timeout=45)
        self.assertLess(abs(time.time() - host_before), 60)  # the host's clock did not jump
        local = calendar.timegm((2031, 6, 20, 12, 15, 30))
        host_local = calendar.timegm(time.localtime())
        self.assertLess(abs((host_local + offset() / 1000.0) - local), 120)
        # Analog outputs by the channel types "0312": 0..20 mA, +-10 V, 4..20 mA, 0..10 V.
        for k, v in enumerate((12.5, -3.25, 2.0, 7.5)):
            self.wb("write", "real", AO + k, v)
        self.until("the outputs at the module", lambda: self.ao.outputs == [12.5, -3.25, 4.0, 7.5])
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
