"""Modules on the internal serial line in a standalone run: the settings plug
simulated modules into slots 0 and 1 (the runtime with the module simulator,
z9simrt), an application's I/O configuration names them, and the
application reads an analog input module and reads and writes a digital
input/output module whose outputs are wired back to its inputs."""
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
import runtimeproc  # noqa: E402
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
runtimeproc.BIN = os.path.join(BIN_DIR, "z9simrt")


def record(first, slot, group, count, type_code, params=()):
    head = struct.pack("<HHHHHHi", 16 + 4 * len(params), 6, first, slot, group, count, type_code)
    return head + b"".join(struct.pack("<i", p) for p in params)


IO = (record(1, 0, 0, 8, 0x9105, (8,)) +      # 8 analog inputs, +-10 V, slot 0
      record(1, 1, 0, 8, 0x9132a) +           # inputs of the 9132 in slot 1
      record(9, 1, 1, 8, 0x9132b) +           # its outputs
      b"\x00\x00")

SOURCE = """
app "SLOTMODS"
cycletime 10
var ai : REAL[8]
var copy : REAL = 0
%s
program main
        MOV_REAL    copy, ai
        MOV_BOOL    dout3, din2
        RET
END_PROGRAM
data io "%s"
""" % ("\n".join("var din%d : BOOL" % i for i in range(8)) + "\n" +
       "\n".join("var dout%d : BOOL" % i for i in range(8)), IO.hex())

AI, COPY = 1, 9          # 32-bit indexes
DIN, DOUT = 1, 9         # 8-bit indexes


class SlotModulesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="z9slot-")
        src = os.path.join(self.tmp, "slots.z9s")
        with open(src, "w") as f:
            f.write(SOURCE)
        self.image = os.path.join(self.tmp, "slots.cod")
        subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", self.image], check=True)

    def wb(self, r, *args):
        out = subprocess.run([os.path.join(BIN_DIR, "z9wb"), "--host", r.addr, "--port", str(r.port)]
                             + [str(a) for a in args], capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout.strip()

    def value(self, r, kind, index):
        return self.wb(r, "read", kind, index).split()[-1]

    def until(self, r, kind, index, want, seconds=30):
        deadline = time.monotonic() + seconds
        got = None
        while time.monotonic() < deadline:
            got = self.value(r, kind, index)
            if want(got):
                return got
            time.sleep(0.1)
        self.fail("%s %d stayed %s" % (kind, index, got))

    def test_application_reads_and_writes_slot_modules(self):
        r = Runtime(self.id(), port=15190)
        self.addCleanup(r.cleanup)
        os.makedirs(os.path.join(r.root, "host"), exist_ok=True)
        with open(os.path.join(r.root, "host", "settings.txt"), "w") as f:
            f.write("slot0 = module 9105 raw0=16384 raw3=-8192 latency=3\n"
                    "slot1 = module 9132 inputs=0x04 loop=1\n")
        folder = os.path.join(r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        with open(self.image, "rb") as src, open(os.path.join(folder, "z9.cod"), "wb") as dst:
            dst.write(src.read())
        r.start()
        r.expect("HM-")
        r.wait_status("Project: SLOTMODS")
        # Analog input 0 (raw 16384 on +-10 V) through the application's copy.
        copy = float(self.until(r, "real", COPY, lambda v: abs(float(v) - 5.0) < 0.01))
        self.assertAlmostEqual(copy, 5.0, places=2)
        self.assertAlmostEqual(float(self.value(r, "real", AI + 3)), -2.5, places=2)
        # Input 2 is on; the application copies it to output 3, which the
        # module's wiring brings back as input 3.
        self.assertEqual(self.until(r, "bool", DIN + 3, lambda v: v == "1"), "1")
        self.assertEqual(self.value(r, "bool", DIN + 4), "0")
        # An output the workbench sets reaches the module the same way.
        self.wb(r, "write", "bool", DOUT + 6, 1)
        self.assertEqual(self.until(r, "bool", DIN + 6, lambda v: v == "1"), "1")
        self.assertEqual(self.value(r, "bool", DIN + 5), "0")
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
