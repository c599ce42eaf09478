"""Bindings between real runtime processes: two publishers (a redundant pair,
each on its own loopback address and data root) publish their cycle counter
at public ID 100, and a third runtime binds it, with status variables per
partner. Values arrive converted (a DINT into an LREAL and into a DINT), a
stopped partner shows in the status within the reconnection times and its
return recovers the binding."""
import os
import shutil
import struct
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
PORT = 15360

# The publisher: count (DINT 1) published at ID 100 (public variable record:
# type, flags, index, id, word count 0; a 0 type ends the list).
PUBLISHER = """app "PUBLISH"
cycletime 50000
var count : DINT = 0
var one : DINT = 1
program main
        ADD_DINT count, count, one
        RET
END_PROGRAM
data ext4 "%s"
""" % (struct.pack("<BBHHH", 2, 0, 1, 100, 0) + b"\0").hex()

BINDER = """app "BINDER"
cycletime 50000
var mirror : DINT = -1
var statusA : DINT = -1
var statusB : DINT = -1
var real : LREAL
program main
        RET
END_PROGRAM
data ext5 "%s"
data ext6 "%s"
"""
MIRROR, STATUS_A, STATUS_B = 1, 2, 3  # DINT indexes of the binder


def partner_record(addr, flags, first, count):
    text = addr.encode() + b"\0"
    return struct.pack("<HHHHH", 10 + len(text), 9000, flags, first, count) + text


def var_record(type_code, kind, index, ident):
    return struct.pack("<BBHH", type_code, kind, index, ident)


class BindingsProcessTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="z9bind-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.pub = [Runtime(self.id() + ".a", port=PORT), Runtime(self.id() + ".b", port=PORT)]
        self.binder = Runtime(self.id() + ".binder", port=PORT)
        for rt in self.pub + [self.binder]:
            self.addCleanup(rt.cleanup)
        for rt in self.pub:
            self.store(rt, PUBLISHER)
        partners = (partner_record(self.pub[0].addr, 0x10, 0, 3) +
                    partner_record(self.pub[1].addr, 0x20, 3, 3) + b"\0\0")
        variables = b""
        for status in (STATUS_A, STATUS_B):
            variables += (var_record(2, 2, status, 0) + var_record(2, 1, MIRROR, 100) +
                          var_record(13, 1, 1, 100))
        self.store(self.binder, BINDER % (partners.hex(), (variables + b"\0").hex()))

    def store(self, rt, text):
        src = os.path.join(self.tmp, rt.addr + ".z9s")
        with open(src, "w") as f:
            f.write(text)
        folder = os.path.join(rt.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        subprocess.run([Z9IMG, src, "-o", os.path.join(folder, "z9.cod")], check=True, timeout=30)

    def read(self, rt, kind, index):
        done = subprocess.run([Z9WB, "--host", rt.addr, "--port", str(PORT), "read", kind, str(index)],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return float(done.stdout.split()[0])

    def wait_for(self, cond, what, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if cond():
                return
            time.sleep(0.1)
        self.fail(what)

    def start(self, rt):
        rt.start()
        rt.connect(wait=10, timeout=1).close()

    def test_pair_of_publishers_bound_and_recovered(self):
        for rt in self.pub + [self.binder]:
            self.start(rt)
        self.wait_for(lambda: self.read(self.binder, "dint", STATUS_A) == 0, "values flow from the pair")
        self.wait_for(lambda: self.read(self.binder, "dint", MIRROR) > 0, "the counter arrives")
        first = self.read(self.binder, "dint", MIRROR)
        self.wait_for(lambda: self.read(self.binder, "dint", MIRROR) > first, "the counter advances")
        self.assertGreater(self.read(self.binder, "lreal", 1), 0, "a DINT into an LREAL")

        # The first publisher goes away: its nibble leaves 0 within the
        # reconnection times, the values keep coming from the second.
        self.pub[0].stop()
        self.wait_for(lambda: int(self.read(self.binder, "dint", STATUS_A)) & 0x0F != 0,
                      "the lost partner shows in the pair's status byte")
        before = self.read(self.binder, "dint", MIRROR)
        self.wait_for(lambda: self.read(self.binder, "dint", MIRROR) != before,
                      "values still come from the other partner")

        # It comes back: the binding recovers.
        self.pub[0] = Runtime(self.id() + ".a", root=self.pub[0].root, port=PORT)
        self.addCleanup(self.pub[0].cleanup)
        self.start(self.pub[0])
        self.wait_for(lambda: self.read(self.binder, "dint", STATUS_A) == 0, "the pair recovers", timeout=30)


if __name__ == "__main__":
    unittest.main()
