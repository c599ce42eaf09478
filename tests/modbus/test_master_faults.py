"""The configured master of a running runtime against a fault peer: every
fault ends in its error code (128 timeout, 129 CRC/LRC, 130 communication,
the exception code), and no faulty reply reaches a variable."""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from runtimeproc import address_for  # noqa: E402
import test_master_peers as mp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BASE = 15840
# Error each connection must end in, by its fault.
EXPECTED = [128, 128, 128, 130, 130, 2, 130, 130, 130, 128, 129, 129]


class MasterFaultsTest(mp.RuntimeCase, unittest.TestCase):
    def test_every_fault_ends_in_its_error_code(self):
        if shutil.which("socat") is None:
            self.skipTest("socat not installed")
        peer_addr = address_for(self.id() + ".peer")
        socats, holder = [], {}

        def lines(r):
            dev = os.path.join(r.root, "dev")
            os.makedirs(dev, exist_ok=True)
            for n in (3, 4):
                socats.append(subprocess.Popen(
                    ["socat", "pty,raw,echo=0,link=%s" % os.path.join(dev, "COM%d" % n),
                     "pty,raw,echo=0,link=%s" % os.path.join(dev, "peer%d" % n)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            deadline = time.time() + 20
            while time.time() < deadline and not all(
                    os.path.exists(os.path.join(dev, "peer%d" % n)) for n in (3, 4)):
                time.sleep(0.05)
            holder["peer"] = mp.Peer(["/usr/bin/python3", os.path.join(HERE, "mbfaultpeer.py"), peer_addr, str(BASE),
                                   os.path.join(dev, "peer3"), os.path.join(dev, "peer4")])

        def cleanup():
            if "peer" in holder:
                holder["peer"].stop()
            for s in socats:
                s.terminate()
                s.wait(timeout=10)
        self.addCleanup(cleanup)
        n = len(EXPECTED)
        variables = "".join("var d%d : DINT = 7\nvar e%d : DINT\nvar b%d : DINT\n" % (i, i, i) for i in range(n))
        records = []
        for i in range(n):
            if i < 9:
                records.append(mp.device(i + 1, BASE + i, 0, peer_addr))
            elif i == 9:
                records.append(mp.device(i + 1, BASE + 9, 0, "UDP:" + peer_addr))
            elif i == 10:
                records.append(mp.device(i + 1, 0, 0x10, "COM3:19200,N,8,1"))
            else:
                records.append(mp.device(i + 1, 0, 0x10, "ASCII:COM4:19200,N,8,1"))
            records.append(mp.request(i + 1, i + 1, 3, 0, 1, tries=1, timeout=200, period=100))
            records += [mp.mapping(i + 1, 0, mp.DINT, 3 * i + 1, 0), mp.mapping(i + 1, 0, mp.DINT, 3 * i + 2, 10),
                        mp.mapping(i + 1, 0, mp.DINT, 3 * i + 3, 7)]
        r = self.start_runtime(self.id(), 15838, mp.app("MFAULT", variables, records), prelude=lines)
        r.wait_status("Project: MFAULT", timeout=30)
        deadline = time.time() + 60
        errors = []
        while time.time() < deadline:
            errors = [int(self.read(r, "dint", 3 * i + 2)) for i in range(n)]
            if errors == EXPECTED:
                break
            time.sleep(0.2)
        self.assertEqual(errors, EXPECTED)
        # Bad transactions counted; a broken connection ends none.
        bad = [int(self.read(r, "dint", 3 * i + 3)) > 0 for i in range(n)]
        self.assertEqual(bad, [i != 8 for i in range(n)])
        self.assertEqual([int(self.read(r, "dint", 3 * i + 1)) for i in range(n)], [7] * n)


if __name__ == "__main__":
    unittest.main()
