"""Without the redundancy settings the runtime behaves as it always did, also
with the rotary switch on a pair position: no listener on 9001, no UDP socket
on 40750, COM5 never opened, a kind-128 query unanswered with the connection
still usable, and GETACTIVERTSTAT showing all 0."""
import os
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import redpair  # noqa: E402
from redpair import Node, Pair, build_image, frame, read_exact  # noqa: E402


class DisabledTest(unittest.TestCase):
    def check_disabled(self, node, pty):
        node.start()
        node.expect("HM-")
        self.assertTrue(redpair_wait(node.running_app))
        # No redundancy server.
        with self.assertRaises(OSError):
            socket.create_connection((node.addr, 9001), timeout=1).close()
        # Nobody holds UDP 40750 on its address: we can bind it ourselves.
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((node.addr, 40750))
        u.close()
        # COM5 (a pty the settings would let it open) is not open.
        target = os.path.realpath(pty)
        fds = os.listdir("/proc/%d/fd" % node.proc.pid)
        held = [os.path.realpath("/proc/%d/fd/%s" % (node.proc.pid, fd)) for fd in fds]
        self.assertNotIn(target, held)
        # A text query gets no answer; the connection still serves a check.
        s = socket.create_connection((node.addr, redpair.PORT), timeout=5)
        s.sendall(frame(128, b"z9red?"))
        s.settimeout(1.0)
        with self.assertRaises(socket.timeout):
            s.recv(16)
        s.settimeout(5.0)
        s.sendall(frame(21, b"\x00\x01"))
        self.assertEqual(read_exact(s, 7), b"Z9\x00\x03\x15\x00\x00")
        s.close()
        # The status block shows no server.
        for index in (redpair.BOOL_PRESENT, redpair.BOOL_CONN, redpair.BOOL_RUNNING, redpair.BOOL_SWAP):
            self.assertEqual(node.read("bool", index), 0)
        self.assertEqual(node.read("dint", 4), 0)
        self.assertEqual(node.read("time", 1), 0)
        self.assertFalse(node.has_seen("S> "))
        self.assertFalse(node.has_seen("ACTIVE MODE"))

    def test_rotary_7_without_the_settings_is_a_plain_runtime(self):
        pair = Pair(self.id(), enabled=False)
        self.addCleanup(pair.close)
        pair.main.store_code(build_image(pair.tmp))
        self.check_disabled(pair.main, os.path.join(pair.main.root, "dev", "COM5"))
        self.assertNotIn("Redundancy", pair.main.status_file())

    def test_redundancy_on_with_rotary_0_stays_off(self):
        pair = Pair(self.id())
        self.addCleanup(pair.close)
        with open(os.path.join(pair.main.root, "host", "settings.txt"), "a") as f:
            f.write("rotary = 0\n")
        pair.main.store_code(build_image(pair.tmp))
        self.check_disabled(pair.main, os.path.join(pair.main.root, "dev", "COM5"))


def redpair_wait(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


if __name__ == "__main__":
    unittest.main()
