"""The event server end to end: the workbench client's event listener
(z9wb events) against the running runtime on port 9000 of the runtime's own
loopback address."""
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
SOURCE_DIR = os.environ.get("Z9_SOURCE_DIR", ".")
Z9WB = os.path.join(BIN_DIR, "z9wb")
PORT = 15340
COUNT = 1  # DINT index of the sample's cycle counter


class Listener:
    """One z9wb events process; its lines are collected as they come."""

    def __init__(self, addr, *args):
        self.proc = subprocess.Popen([Z9WB, "--host", addr, "events"] + [str(a) for a in args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, *texts, timeout=10.0):
        """The next line holding every text (lines before it are kept in seen)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
            if all(t in line for t in texts):
                return line
        raise AssertionError("no line with %r; seen: %r" % (texts, self.seen))

    def slot(self):
        line = self.expect("class=8 sub=0", "hex=080606")
        time.sleep(0.5)  # the acknowledgement of the hello reaches the server
        return int(line.split("slot=")[1].split()[0])

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class EventServerTest(unittest.TestCase):
    def setUp(self):
        self.rt = Runtime(self.id(), port=PORT)
        self.addCleanup(self.rt.cleanup)
        folder = os.path.join(self.rt.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        subprocess.run([os.path.join(BIN_DIR, "z9img"), os.path.join(SOURCE_DIR, "samples", "counter.z9s"),
                        "-o", os.path.join(folder, "z9.cod")], check=True, timeout=30)
        self.rt.start()
        self.rt.wait_status("Project: COUNTER", timeout=10)
        self.wait_listening(9000)

    def wait_listening(self, port, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                with socket.create_connection((self.rt.addr, port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        self.fail("nothing listens on %s:%d" % (self.rt.addr, port))

    def listener(self, *args):
        lst = Listener(self.rt.addr, *args)
        self.addCleanup(lst.close)
        return lst

    def wb(self, *args):
        done = subprocess.run([Z9WB, "--host", self.rt.addr, "--port", str(PORT)] + [str(a) for a in args],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(done.returncode, 0, "z9wb %s: %s%s" % (args, done.stdout, done.stderr))
        return done.stdout

    def test_hello_application_events_and_a_report_text(self):
        lst = self.listener("--mask", "0x09")
        lst.expect("connected")
        lst.slot()
        self.wb("stop")
        lst.expect("class=1 sub=6", "text=COUNTER")
        self.wb("start", "COUNTER")
        lst.expect("class=1 sub=5", "text=COUNTER")
        # A workbench frame announcing more than the server takes: its report
        # text reaches the subscribers as a message event.
        with socket.create_connection((self.rt.addr, PORT), timeout=2) as s:
            s.sendall(b"Z9\xff\xff")
            lst.expect("class=8 sub=1", "text=Invalid frame size - endianness maybe incorrect")

    def test_thirty_two_clients_served_the_thirty_third_refused(self):
        served = [self.listener("--mask", "0x01", "--seconds", "30") for _ in range(32)]
        slots = sorted(lst.slot() for lst in served)
        self.assertEqual(slots, list(range(1, 33)))
        extra = self.listener("--mask", "0x01", "--seconds", "10")
        extra.expect("connected")
        extra.expect("closed")
        self.assertEqual(extra.proc.wait(timeout=10), 3)
        self.assertFalse(any("class=" in line for line in extra.seen))
        self.wb("stop")
        for lst in served:
            lst.expect("class=1 sub=6", "text=COUNTER")

    def test_client_that_never_acknowledges_is_closed_after_its_timeout(self):
        # Timed from before the listener starts: the server's wait begins only
        # once it has taken the connection, so no delay in hearing of the
        # listener's slot can make the measured span shorter than that wait.
        start = time.monotonic()
        lst = self.listener("--silent", "--seconds", "20")
        lst.slot()
        lst.expect("closed", timeout=15)
        self.assertGreaterEqual(time.monotonic() - start, 4.5)
        self.assertEqual(lst.proc.wait(timeout=5), 3)

    def test_queue_overflow_gives_one_lost_notice_then_the_latest_events(self):
        hold = tempfile.NamedTemporaryFile(prefix="z9hold-", delete=False)
        hold.close()
        self.addCleanup(lambda: os.path.exists(hold.name) and os.unlink(hold.name))
        lst = self.listener("--mask", "0x01", "--hold-file", hold.name, "--seconds", "60")
        lst.slot()
        # Each stop and start: stopped, table reset at stop, table reset at
        # start, started; 120 events are more than the 1024-byte queue holds.
        for _ in range(30):
            self.wb("stop")
            self.wb("start", "COUNTER")
        os.unlink(hold.name)
        lst.expect("class=1 sub=1 ")
        kept = []
        while True:  # what the queue kept, until nothing more comes
            try:
                kept.append(lst.expect("class=1 sub=", timeout=1.5))
            except AssertionError:
                break
        # 120 events were posted; the queue kept what fills its 1024 bytes.
        size = sum(12 + len(line.split("text=")[1]) if "text=" in line else 12 for line in kept)
        self.assertLessEqual(size, 1024, lst.seen)
        self.assertGreater(size, 1024 - 31, lst.seen)
        self.wb("stop")
        lst.expect("class=1 sub=6", "text=COUNTER")
        notices = [line for line in lst.seen if "class=1 sub=1 " in line]
        self.assertEqual(len(notices), 1, lst.seen)

    def test_debugger_subscription_gives_value_events(self):
        lst = self.listener("--mask", "0x05")
        slot = lst.slot()
        self.assertIn("subscribed", self.wb("subscribe", "dint", COUNT, slot))
        first = lst.expect("class=4 sub=2")
        second = lst.expect("class=4 sub=2")
        # Entry 1, DINT (type 2), index 1, the value big-endian.
        self.assertIn("hex=0001020001", first)
        v1, v2 = int(first.split("hex=")[1][10:], 16), int(second.split("hex=")[1][10:], 16)
        self.assertGreater(v2, v1)
        self.wb("unsubscribe", "dint", COUNT, slot)
        time.sleep(0.5)
        self.wb("stop")
        lst.expect("class=1 sub=6")


if __name__ == "__main__":
    unittest.main()
