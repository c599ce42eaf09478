"""The code store in the running runtime: a download in many pieces stores a
byte-identical code file; a download cut off by a killed
runtime or a dropped connection leaves the previous code file, and the next
start-up clears the temporary it left."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from runtimeproc import Runtime, read_exact  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
Z9WB = os.path.join(BIN_DIR, "z9wb")
Z9IMG = os.path.join(BIN_DIR, "z9img")
PORT = 15330

APP = """
app "%s"
cycletime 20000
var count : DINT = 0
var one   : DINT = 1
var pad   : DINT[%d] = 7
program main
        ADD_DINT count, count, one
        RET
END_PROGRAM
"""


def frame(kind, data=b""):
    body = bytes([kind]) + data
    return b"Z9" + struct.pack(">H", len(body)) + body


def download_frame(kind, data=b"", name=b"store"):
    return frame(kind, bytes([1]) + struct.pack(">I", len(data)) + name + b"\0" + data)


class Workbench:
    """A raw workbench connection: one request, one 7-byte status answer."""

    def __init__(self, addr):
        self.sock = socket.create_connection((addr, PORT), timeout=5)

    def ask(self, request):
        self.sock.sendall(request)
        return struct.unpack(">H", read_exact(self.sock, 7)[5:7])[0]

    def close(self):
        self.sock.close()


class CodeStoreProcessTest(unittest.TestCase):
    def setUp(self):
        self.rt = Runtime(self.id(), port=PORT)
        self.addCleanup(self.rt.cleanup)
        self.code_file = os.path.join(self.rt.root, "System_Disk", "Orvane", "z9.cod")

    def start_runtime(self):
        self.rt.start("/wait")
        self.rt.connect(timeout=1).close()

    def wb(self, *args):
        done = subprocess.run([Z9WB, "--host", self.rt.addr, "--port", str(PORT)] +
                              [str(a) for a in args], capture_output=True, text=True, timeout=20)
        return done.stdout.strip()

    def image(self, name, pad):
        folder = tempfile.mkdtemp(prefix="z9store-")
        self.addCleanup(shutil.rmtree, folder, True)
        src, out = os.path.join(folder, "app.z9s"), os.path.join(folder, "app.cod")
        with open(src, "w") as f:
            f.write(APP % (name, pad))
        subprocess.run([Z9IMG, src, "-o", out], check=True, timeout=20)
        with open(out, "rb") as f:
            return out, f.read()

    def stored(self):
        with open(self.code_file, "rb") as f:
            return f.read()

    def temporaries(self):
        found = []
        for folder, _, files in os.walk(self.rt.root):
            found += [os.path.join(folder, n) for n in files if ".z9tmp." in n]
        return found

    def partial_download(self, new_image):
        """Opens the code file and writes the first pieces of new_image."""
        c = Workbench(self.rt.addr)
        self.assertEqual(c.ask(download_frame(2)), 0)
        for at in range(0, len(new_image) // 2, 500):
            self.assertEqual(c.ask(download_frame(3, new_image[at:at + 500])), 0)
        return c

    def test_download_in_pieces_then_interrupted_downloads(self):
        path_a, image_a = self.image("STOREA", 900)
        _, image_b = self.image("STOREB", 1200)
        self.start_runtime()
        self.assertEqual(self.wb("download", path_a, 333, "storea"), "download: code file stored, the application runs")
        self.assertEqual(self.stored(), image_a)
        self.assertIn("application: STOREA", self.wb("status"))
        # The code file cannot be replaced while its application runs.
        c = Workbench(self.rt.addr)
        self.assertEqual(c.ask(download_frame(2)), 1)
        c.close()
        self.assertEqual(self.wb("stop"), "stop: the application is stopped")

        # The runtime is killed in the middle of a download.
        c = self.partial_download(image_b)
        self.assertEqual(len(self.temporaries()), 1)
        self.rt.proc.send_signal(signal.SIGKILL)
        self.rt.proc.wait(timeout=10)
        self.addCleanup(self.rt.proc.stdout.close)
        c.close()
        self.assertEqual(self.stored(), image_a)

        # The next start-up clears the temporary and runs the previous code.
        self.start_runtime()
        self.assertEqual(self.temporaries(), [])
        self.assertEqual(self.wb("start", "storea"), "start: the application runs")
        self.assertIn("application: STOREA", self.wb("status"))
        self.assertEqual(self.wb("stop"), "stop: the application is stopped")

        # A download whose connection dropped changes nothing; the next one
        # starts over and completes.
        c = self.partial_download(image_b)
        c.close()
        self.assertEqual(self.stored(), image_a)
        c = Workbench(self.rt.addr)
        self.assertEqual(c.ask(download_frame(2)), 0)
        for at in range(0, len(image_b), 700):
            self.assertEqual(c.ask(download_frame(3, image_b[at:at + 700])), 0)
        self.assertEqual(c.ask(download_frame(4, name=b"storeb")), 0)  # closes and starts
        c.close()
        self.assertEqual(self.stored(), image_b)
        self.assertIn("application: STOREB", self.wb("status"))
        self.assertEqual(self.temporaries(), [])


if __name__ == "__main__":
    unittest.main()
