"""A standalone runtime with a 3-counter board, an analog input board, an
analog output board and a PWM board named in its host settings: the
application presets and reads a counter through the COUNTER functions, reads
the analog inputs in volts, drives a current and a voltage output (the
voltage one from an input) and runs a PWM output with the PWM_9401 block; the
output boards' models report what they put out."""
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


def real_bits(v):
    return struct.unpack("<i", struct.pack("<f", v))[0]


AI_PARAMS = [8] * 8 + [0] * 8 + [real_bits(2000.0), real_bits(-2000.0), 1]
IO = (record(14, 0, 0, 3, 0x9323, [1, 1, 1, 0]) +        # counter status BOOLs 14..16
      record(1, 2, 0, 8, 0x930108, AI_PARAMS) +           # analog inputs: REALs 1..8
      record(9, 3, 0, 2, 0x9302, [ord("0"), ord("2")]) +  # outputs: REALs 9 (mA), 10 (V)
      record(6, 4, 0, 8, 0x9401, [0xFF]) +                # PWM board inputs: BOOLs 6..13
      b"\x00\x00")

SOURCE = """
app "BOARDS2"
cycletime 20000
var ai : REAL[8]
var ao0 : REAL = 12.0
var ao1 : REAL = 0.0
var port : DINT = 0
var slot : DINT = 0
var model : DINT = 9323
var chan : DINT = 1
var count : DINT = 0
var pslot : DINT = 4
var pch : DINT = 5
var freq : DINT = 1000
var duty : REAL = 0.25
var pulses : DINT = -1
var err : DINT = 7
var zero : REAL = 0.0
var started : BOOL
var got : BOOL
var en : BOOL = true
var done : BOOL
var running : BOOL
var pin : BOOL[8]
var cstat : BOOL[3]
var preset : UINT = 40000
var reset : BOOL
function COUNTER_RESET
function COUNTER_START
function COUNTER_GET
class PWM_9401
instance p PWM_9401
program main
        CALL_CF COUNTER_RESET, [UINT, port, slot, model, chan, preset, reset], BOOL
        CALL_CF COUNTER_START, [port, slot, model, chan, started], BOOL
        CALL_CF COUNTER_GET, [DINT, port, slot, model, chan, count, got], BOOL
        CALL_FB p, [pslot, pch, freq, duty, pulses, en, done, running, err]
        ADD_REAL ao1, ai[0], zero
        RET
END_PROGRAM
data io "%s"
""" % IO.hex()


class CounterAnalogPwmBoardsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="z9boards-")
        src = os.path.join(self.tmp, "boards2.z9s")
        with open(src, "w") as f:
            f.write(SOURCE)
        self.image = os.path.join(self.tmp, "boards2.cod")
        subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", self.image], check=True)

    def wb(self, r, *args):
        out = subprocess.run([os.path.join(BIN_DIR, "z9wb"), "--host", r.addr, "--port", str(r.port)]
                             + list(args), capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout.strip().split()[-1]

    def out_lines(self, root, slot, want, timeout=10.0):
        """The output model's report once it contains `want`."""
        path = os.path.join(root, "host", "slot%d-out.txt" % slot)
        end = time.monotonic() + timeout
        text = ""
        while time.monotonic() < end:
            try:
                with open(path) as f:
                    text = f.read()
            except OSError:
                text = ""
            if want in text:
                return dict((l.split()[0], dict(kv.split("=") for kv in l.split()[1:]))
                            for l in text.splitlines())
            time.sleep(0.05)
        self.fail("%s never showed %r: %r" % (path, want, text))

    def test_boards_in_the_settings_are_read_and_driven(self):
        r = Runtime(self.id(), port=15181)
        self.addCleanup(r.cleanup)
        os.makedirs(os.path.join(r.root, "host"), exist_ok=True)
        with open(os.path.join(r.root, "host", "settings.txt"), "w") as f:
            f.write("slot0 = counter3 counts=0,500,0\n"
                    "slot2 = analog-in volts=2.5,-5\n"
                    "slot3 = analog-out types=02\n"
                    "slot4 = pwm inputs=0x03\n")
        folder = os.path.join(r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        with open(self.image, "rb") as src, open(os.path.join(folder, "z9.cod"), "wb") as dst:
            dst.write(src.read())
        r.start()
        r.expect("HM-")
        r.wait_status("Project: BOARDS2")
        pwm = self.out_lines(r.root, 4, "ch5 running=1")["ch5"]
        self.assertEqual(float(pwm["hz"]), 1000.0)
        self.assertEqual(float(pwm["duty"]), 0.25)
        self.assertEqual(pwm["continuous"], "1")
        analog = self.out_lines(r.root, 3, "ch1 code=1")
        self.assertAlmostEqual(float(analog["ch0"]["value"]), 12.0, delta=0.01)
        self.assertAlmostEqual(float(analog["ch1"]["value"]), 2.5, delta=0.01)
        # The UINT preset of 40,000 stays 40,000; the channel counts on from it.
        self.assertEqual(self.wb(r, "read", "dint", "15"), "40000")
        self.assertEqual(self.wb(r, "read", "real", "1"), "2.5")
        self.assertEqual(self.wb(r, "read", "real", "2"), "-5")
        self.assertEqual([self.wb(r, "read", "bool", str(i)) for i in (1, 2, 4, 5)], ["1", "1", "1", "1"])
        self.assertEqual([self.wb(r, "read", "bool", str(i)) for i in range(6, 10)], ["1", "1", "0", "0"])
        self.assertEqual(self.wb(r, "read", "bool", "14"), "1")
        self.assertEqual(self.wb(r, "read", "dint", "21"), "0")
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
