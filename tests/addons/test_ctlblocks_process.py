"""Controller service blocks in a running runtime: a DINT and an LREAL written
into EEPROM cells are read back after the runtime was stopped and started
again (the cells live in the EEPROM file), and NEB_REBOOT ends the process
with exit code 75."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")

# DINT 1 cell, 2 value written, 3 value read; LREAL 1 written, 2 read;
# BOOL 1 write, 2 reboot, 3 ok.
SOURCE = """
app "EEP"
cycletime 10000
var cell : DINT = 7
var wval : DINT
var rval : DINT
var lcell : DINT = 1150
var wl : LREAL
var rl : LREAL
var dowrite : BOOL
var doreboot : BOOL
var ok : BOOL
var okl : BOOL
var okr : BOOL
function EEP_READ
function EEP_WRITE
function NEB_REBOOT
program main
        JMPF dowrite, l1
        CALL_CF EEP_WRITE, [DINT, cell, wval, ok], BOOL
        CALL_CF EEP_WRITE, [LREAL, lcell, wl, ok], BOOL
l1:     CALL_CF EEP_READ, [DINT, cell, rval, okr], BOOL
        CALL_CF EEP_READ, [LREAL, lcell, rl, okl], BOOL
        JMPF doreboot, l2
        CALL_CF NEB_REBOOT, [ok], BOOL
l2:     RET
END_PROGRAM
"""


class CtlProcessTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="z9eep-")
        src = os.path.join(self.tmp, "eep.z9s")
        with open(src, "w") as f:
            f.write(SOURCE)
        self.image = os.path.join(self.tmp, "eep.cod")
        subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", self.image], check=True)

    def wb(self, r, *args):
        out = subprocess.run([os.path.join(BIN_DIR, "z9wb"), "--host", r.addr, "--port", str(r.port)]
                             + list(args), capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout.strip()

    def value(self, r, kind, index):
        return self.wb(r, "read", kind, str(index)).split()[-1]

    def start(self, r):
        folder = os.path.join(r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        with open(self.image, "rb") as src, open(os.path.join(folder, "z9.cod"), "wb") as dst:
            dst.write(src.read())
        r.start()
        r.expect("HM-")
        r.wait_status("Project: EEP")

    def wait_value(self, r, kind, index, want):
        got = None
        for _ in range(100):
            got = self.value(r, kind, index)
            if got == want:
                return
            time.sleep(0.05)
        self.assertEqual(got, want)

    def test_cells_survive_a_restart_and_reboot_exits_75(self):
        r = Runtime(self.id(), port=15192)
        self.addCleanup(r.cleanup)
        self.start(r)
        self.wb(r, "write", "dint", "2", "-123456")
        self.wb(r, "write", "lreal", "1", "2.5")
        self.wb(r, "write", "bool", "1", "1")
        self.wait_value(r, "dint", "3", "-123456")
        self.wait_value(r, "lreal", "2", "2.5")
        self.wb(r, "write", "bool", "1", "0")
        self.assertEqual(r.stop(), 0)
        self.assertTrue(os.path.exists(os.path.join(r.root, "host", "eeprom.bin")))

        r2 = Runtime(self.id(), root=r.root, port=15192)
        self.addCleanup(r2.cleanup)
        self.start(r2)
        self.wait_value(r2, "dint", "3", "-123456")
        self.wait_value(r2, "lreal", "2", "2.5")
        self.assertEqual(self.value(r2, "bool", "5"), "1")  # okr
        self.wb(r2, "write", "bool", "2", "1")
        r2.proc.wait(timeout=20)
        self.assertEqual(r2.proc.returncode, 75)


if __name__ == "__main__":
    unittest.main()
