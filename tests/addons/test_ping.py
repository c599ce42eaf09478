"""A runtime whose application configures a ping list pings its targets from
their own threads: 127.0.0.1 and the runtime's own loopback address answer,
and their results reach the list's BOOL channels. Skipped (and said so) when
the machine allows neither ICMP datagram sockets nor raw sockets."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")


def icmp_allowed():
    for kind in (socket.SOCK_DGRAM, socket.SOCK_RAW):
        try:
            socket.socket(socket.AF_INET, kind, socket.IPPROTO_ICMP).close()
            return True
        except OSError:
            pass
    return False


def ping_list(first, targets):
    """A ping-list pseudo-board (type 106) of ten entries: each a 16-byte
    address text, the interval and the timeout in seconds."""
    params = b""
    for k in range(10):
        text, interval, timeout = targets[k] if k < len(targets) else ("", 0, 0)
        params += text.encode().ljust(16, b"\0") + struct.pack("<ii", interval, timeout)
    head = struct.pack("<HHHHHHi", 16 + len(params), 6, first, 40, 0, 10, 106)
    return head + params


class PingProcessTest(unittest.TestCase):
    def wb(self, r, *args):
        out = subprocess.run([os.path.join(BIN_DIR, "z9wb"), "--host", r.addr, "--port", str(r.port)]
                             + list(args), capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout.strip()

    def test_answering_targets_reach_the_channels(self):
        if not icmp_allowed():
            self.skipTest("this machine allows neither ICMP datagram sockets nor raw sockets: ping not tried")
        r = Runtime(self.id(), port=15190)
        self.addCleanup(r.cleanup)
        io = ping_list(1, [("127.0.0.1", 10, 2), (r.addr, 10, 2)]) + b"\0\0"
        source = ('app "PING"\ncycletime 10000\nvar res : BOOL[10]\n'
                  'program main\n        RET\nEND_PROGRAM\ndata io "%s"\n' % io.hex())
        tmp = tempfile.mkdtemp(prefix="z9ping-")
        src = os.path.join(tmp, "ping.z9s")
        with open(src, "w") as f:
            f.write(source)
        folder = os.path.join(r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", os.path.join(folder, "z9.cod")], check=True)
        r.start()
        r.expect("HM-")
        r.wait_status("Project: PING")
        values = []
        for _ in range(100):
            values = [self.wb(r, "read", "bool", str(i)).split()[-1] for i in (1, 2, 3)]
            if values[:2] == ["1", "1"]:
                break
            time.sleep(0.1)
        self.assertEqual(values, ["1", "1", "0"])
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
