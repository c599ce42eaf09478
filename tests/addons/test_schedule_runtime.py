"""The schedule in a running runtime: an application with the schedule
pseudo-board opens the schedule file server; the schedule tool uploads a
schedule file, which the time schedule then evaluates into the variables
published at HMI IDs 5001 to 5003; the clock read answers the runtime's
date."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
KEY = 4660


def record(first, slot, group, count, type_code, params=()):
    head = struct.pack("<HHHHHHi", 16 + 4 * len(params), 6, first, slot, group, count, type_code)
    return head + b"".join(struct.pack("<i", p) for p in params)


def pub(type_code, index, public_id):
    return struct.pack("<BBHHH", type_code, 0, index, public_id, 0)


IO = record(1, 24, 0, 10, 16, [KEY]) + b"\x00\x00"
PUB = pub(1, 11, 5001) + pub(2, 1, 5002) + pub(3, 2, 5003) + b"\x00"

SOURCE = """
app "SCHED"
cycletime 10000
var en : BOOL[10]
var ob : BOOL
var od : DINT
var orl : REAL
program main
        RET
END_PROGRAM
data io "%s"
data ext4 "%s"
""" % (IO.hex(), PUB.hex())


def schedule_file(default_bool, default_dint, default_real):
    """Schedule 1 on with period 0 on and no slots: its default triple."""
    lines = ["title", ",".join(["1"] + ["0"] * 9)]
    for k in range(10):
        on = k == 0
        lines.append("%s,0,0,0,0,%d,%d,%s" % ("1" if on else "0", default_bool, default_dint, default_real))
        lines += ["0,0,0,0,0,0"] + ["2014,1,1,2014,12,31"] * 4
        for _ in range(5):
            lines.append("0,0,0,0")
            lines += ["0,0,0,0,0,0,0,1"] * 3
            lines.append(",".join(["0"] * 250))
            lines += [",".join(["0"] * 120)] * 5
    return "".join(line + "\r\n" for line in lines).encode()


class ScheduleRuntimeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="z9sched-")
        src = os.path.join(self.tmp, "sched.z9s")
        with open(src, "w") as f:
            f.write(SOURCE)
        self.image = os.path.join(self.tmp, "sched.cod")
        subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", self.image], check=True)

    def wb(self, r, *args):
        out = subprocess.run([os.path.join(BIN_DIR, "z9wb"), "--host", r.addr, "--port", str(r.port)]
                             + list(args), capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout.strip()

    def tool(self, r, *args):
        out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "schedtool.py"), "--host", r.addr,
                              "--key", str(KEY)] + list(args), capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return json.loads(out.stdout)

    def test_an_uploaded_schedule_drives_the_published_outputs(self):
        r = Runtime(self.id(), port=15190)
        self.addCleanup(r.cleanup)
        folder = os.path.join(r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        with open(self.image, "rb") as src, open(os.path.join(folder, "z9.cod"), "wb") as dst:
            dst.write(src.read())
        os.makedirs(os.path.join(r.root, "EMAIL_ETH"), exist_ok=True)
        r.start()
        r.expect("HM-")
        r.wait_status("Project: SCHED")
        upload = os.path.join(self.tmp, "schedule.txt")
        with open(upload, "wb") as f:
            f.write(schedule_file(1, 1234, "2.5"))
        result = None
        for _ in range(100):  # the server listens from the first cycle on
            result = self.tool(r, "--op", "upload", "--file", upload)
            if result.get("ack_ok"):
                break
            time.sleep(0.1)
        self.assertTrue(result.get("ack_ok"), result)
        with open(os.path.join(folder, "schedule_in_neb.txt"), "rb") as f:
            self.assertEqual(f.read(), schedule_file(1, 1234, "2.5"))
        value = ""
        for _ in range(100):
            value = self.wb(r, "read", "dint", "1")
            if value.split()[-1] == "1234":
                break
            time.sleep(0.1)
        self.assertEqual(value.split()[-1], "1234")
        self.assertEqual(self.wb(r, "read", "bool", "11").split()[-1], "1")
        # The schedule enables reach the pseudo-board's BOOL channels.
        self.assertEqual(self.wb(r, "read", "bool", "1").split()[-1], "1")
        self.assertEqual(self.wb(r, "read", "bool", "2").split()[-1], "0")
        # A download answers the stored file; the clock read the runtime's date.
        down = os.path.join(self.tmp, "down.txt")
        result = self.tool(r, "--op", "download", "--file", down)
        self.assertTrue(result.get("crc_ok"), result)
        clock = self.tool(r, "--op", "clockget")
        self.assertTrue(clock["crc_ok"], clock)
        self.assertGreater(clock["date"], 20200000, clock)
        # A wrong key is refused.
        wrong = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "schedtool.py"), "--host", r.addr,
                                "--key", str(KEY + 1), "--op", "download"],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(json.loads(wrong.stdout).get("size"), -1, wrong.stdout)
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
