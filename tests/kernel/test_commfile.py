"""UDP discovery and the upload file's transfer (request kind 19) against the
running runtime, on its own loopback address, with frames written here from
the protocol."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from runtimeproc import Runtime, read_exact  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
Z9WB = os.path.join(BIN_DIR, "z9wb")
PORT = 15372
DISCOVERY_PORT = 11173


def checksum(data, c=0xFFFFFFFF):
    """The transfer checksum: reflected CRC-32, polynomial 0xA000A001, no
    final inversion."""
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA000A001 if c & 1 else c >> 1
    return c


class CommFileTest(unittest.TestCase):
    def setUp(self):
        self.rt = Runtime(self.id(), port=PORT)
        self.addCleanup(self.rt.cleanup)
        self.rt.start("/wait")
        self.sock = self.rt.connect(wait=10, timeout=5)
        self.addCleanup(self.sock.close)

    def ask(self, udp, datagram, wait=5.0):
        """Sends a datagram to the discovery port; the answer or None."""
        udp.settimeout(wait)
        udp.sendto(datagram, (self.rt.addr, DISCOVERY_PORT))
        try:
            return udp.recvfrom(300)
        except socket.timeout:
            return None

    def test_discovery(self):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.bind((self.rt.addr, 0))
        # An ignored datagram first: the answer that follows belongs to "disc".
        self.assertIsNone(self.ask(udp, b"disc!", wait=0.3))
        got = self.ask(udp, b"disc")
        self.assertIsNotNone(got, "no discovery answer")
        text, sender = got
        self.assertEqual(text, b"disc:%d,9000,Z9" % PORT)
        self.assertEqual(sender, (self.rt.addr, DISCOVERY_PORT))

    def call(self, sub, data=b""):
        """One kind-19 request; answers (status, sub-command, data)."""
        body = bytes([19, sub]) + data
        self.sock.sendall(b"Z9" + struct.pack(">H", len(body)) + body)
        head = read_exact(self.sock, 8)
        self.assertEqual(head[:2], b"Z9")
        self.assertEqual(head[4], 19)
        length, = struct.unpack(">H", head[2:4])
        status, = struct.unpack(">H", head[5:7])
        return status, head[7], read_exact(self.sock, length - 4)

    def test_upload_round_trip(self):
        content = bytes((i * 31 + i // 7) & 0xFF for i in range(3000))
        want = struct.pack(">I", checksum(content))
        self.assertEqual(self.call(1, struct.pack(">I", len(content)) + b"z9.upl\0"), (0, 1, b""))
        for at in range(0, len(content), 1000):
            piece = content[at:at + 1000]
            self.assertEqual(self.call(2, struct.pack(">H", len(piece)) + piece), (0, 2, b""))
        self.assertEqual(self.call(3), (0, 3, want))
        stored = os.path.join(self.rt.root, "System_Disk", "Orvane", "z9.upl")
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), content)

        # Read back on a second connection: the transfer is the server's.
        other = self.rt.connect(timeout=5)
        self.addCleanup(other.close)
        self.sock, first = other, self.sock
        self.assertEqual(self.call(4, b"z9.upl\0"), (0, 4, struct.pack(">I", len(content))))
        back = b""
        while True:
            status, sub, data = self.call(5)
            self.assertEqual((status, sub), (0, 5))
            count, = struct.unpack(">H", data[:2])
            self.assertEqual(len(data), 2 + count)
            self.assertLessEqual(count, 800)
            if count == 0:
                break
            back += data[2:]
        self.assertEqual(back, content)
        self.sock = first
        self.assertEqual(self.call(6), (0, 6, want))
        # Refusals keep the connection serving.
        self.assertEqual(self.call(1, b"\0\0\0\0..\\z9.upl\0")[0], 2)
        self.assertEqual(self.call(2, b"\x00\x09ab")[0], 1)
        self.assertEqual(self.call(7)[0], 8)
        self.assertEqual(self.call(4, b"z9.upl\0")[0], 0)

    def wb(self, *args):
        return subprocess.run([Z9WB, "--host", self.rt.addr, "--port", str(PORT)] + list(args),
                              capture_output=True, text=True, timeout=20)

    def test_client_commands(self):
        d = tempfile.mkdtemp(prefix="z9upl-")
        self.addCleanup(shutil.rmtree, d, True)
        src, back = os.path.join(d, "project.zip"), os.path.join(d, "back.zip")
        content = os.urandom(2345)
        with open(src, "wb") as f:
            f.write(content)
        line = "2345 bytes, checksum %08x" % checksum(content)
        put = self.wb("putupl", src, "700")
        self.assertEqual(put.returncode, 0, put.stdout + put.stderr)
        self.assertIn(line, put.stdout)
        got = self.wb("getupl", back)
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        self.assertIn(line, got.stdout)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), content)
        found = self.wb("discover", "--wait", "500")
        self.assertEqual(found.returncode, 0, found.stdout + found.stderr)
        self.assertEqual(found.stdout.strip(), "%s disc:%d,9000,Z9" % (self.rt.addr, PORT))


if __name__ == "__main__":
    unittest.main()
