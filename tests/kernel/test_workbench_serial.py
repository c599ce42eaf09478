"""The workbench protocol over the serial side of the communication server:
the runtime serves "/com7:..." on a socat pty pair (ROOT/dev/COM7), the z9wb
client talks through the other end with CRC-checked frames (download, start,
variables read), and a frame that stalls on the line is dropped."""
import os
import select
import signal
import subprocess
import sys
import tempfile
import shutil
import termios
import time
import tty
import unittest

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
Z9WB = os.path.join(BIN_DIR, "z9wb")
SAMPLE = os.path.join(BIN_DIR, "..", "samples", "counter.cod")
PORT = 15330
COUNT = 1   # 32-bit index of the sample's cycle counter


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def serial_frame(kind, data):
    f = b"Z9" + (len(data) + 1).to_bytes(2, "big") + bytes([kind]) + data
    return f + crc16(f).to_bytes(2, "big")


CHECK = serial_frame(21, b"\x00\x01")
CHECK_ANSWER = serial_frame(21, b"\x00\x00")   # status 0


class SerialWorkbenchTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="z9serial-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.makedirs(os.path.join(self.root, "dev"))
        self.line = os.path.join(self.root, "dev", "COM7")
        self.peer = os.path.join(self.root, "peer")
        self.socat = subprocess.Popen(
            ["socat", "-d", "-d", "pty,raw,echo=0,link=" + self.line,
             "pty,raw,echo=0,link=" + self.peer],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_socat)
        end = time.monotonic() + 5
        while not (os.path.exists(self.line) and os.path.exists(self.peer)):
            self.assertLess(time.monotonic(), end, "socat made no pty pair")
            time.sleep(0.02)
        self.rt = Runtime(self.id(), root=self.root, port=PORT)
        self.addCleanup(self.rt.cleanup)
        # Lower-case "com" as a user may type it.
        self.rt.start("/wait", "/com7:115200,N,8,1")
        end = time.monotonic() + 10
        while self.wb("check", ok=False, timeout=300) != "check: the runtime speaks this protocol":
            self.assertLess(time.monotonic(), end, "no answer on the serial line")
            time.sleep(0.1)

    def stop_socat(self):
        self.socat.send_signal(signal.SIGTERM)
        self.socat.wait(timeout=10)

    def wb(self, *args, ok=True, timeout=3000):
        done = subprocess.run([Z9WB, "--serial", self.peer, "--timeout", str(timeout)] +
                              [str(a) for a in args], capture_output=True, text=True, timeout=30)
        if ok:
            self.assertEqual(done.returncode, 0, "z9wb %s: %s%s" % (args, done.stdout, done.stderr))
        return done.stdout.strip()

    def read(self, index):
        return int(self.wb("read", "dint", index).split()[0])

    def raw_peer(self):
        fd = os.open(self.peer, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        tty.setraw(fd)
        termios.tcflush(fd, termios.TCIOFLUSH)
        return fd

    def receive(self, fd, n, timeout):
        got = b""
        end = time.monotonic() + timeout
        while len(got) < n:
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                break
            got += os.read(fd, n - len(got))
        return got

    def test_download_start_and_read_over_the_line(self):
        self.assertEqual(self.wb("download", SAMPLE, 1000, "counter"), "download: code file stored, the application runs")
        self.assertIn("application: COUNTER", self.wb("status"))
        first = self.read(COUNT)
        end = time.monotonic() + 10
        while self.read(COUNT) <= first:
            self.assertLess(time.monotonic(), end, "the counter does not advance")
            time.sleep(0.1)
        self.assertEqual(self.wb("stop"), "stop: the application is stopped")
        self.assertIn("application: (none)", self.wb("status"))
        self.assertEqual(self.wb("start", "counter"), "start: the application runs")
        self.assertIn("application: COUNTER", self.wb("status"))

    def test_split_frame_kept_and_stalled_frame_dropped(self):
        fd = self.raw_peer()
        # Split with a pause well below the 500-ms drop: one request, answered.
        os.write(fd, CHECK[:3])
        time.sleep(0.3)
        os.write(fd, CHECK[3:])
        self.assertEqual(self.receive(fd, len(CHECK_ANSWER), 3), CHECK_ANSWER)
        # Stalled well beyond it: the three bytes are dropped, and the whole
        # frame that follows is served on its own.
        os.write(fd, CHECK[:3])
        time.sleep(1.2)
        os.write(fd, CHECK)
        self.assertEqual(self.receive(fd, len(CHECK_ANSWER), 3), CHECK_ANSWER)
        self.assertEqual(self.receive(fd, 1, 0.3), b"")


if __name__ == "__main__":
    unittest.main()
