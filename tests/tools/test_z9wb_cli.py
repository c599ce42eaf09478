"""Process tests of the workbench client's command line: help without a
connection, strict numbers refused with exit 2 before anything connects,
and --wait for a runtime that starts after the client."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
from runtimeproc import Runtime, address_for  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
Z9WB = os.path.join(BIN_DIR, "z9wb")


class Z9wbCliTest(unittest.TestCase):
    def setUp(self):
        # A listener that counts connections: a refused argument never connects.
        self.addr = address_for(self.id())
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((self.addr, 0))
        self.listener.listen(4)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.addCleanup(self.listener.close)

    def wb(self, *args):
        return subprocess.run([Z9WB, "--host", self.addr, "--port", str(self.port)] +
                              [str(a) for a in args], capture_output=True, text=True, timeout=30)

    def assert_nothing_connected(self):
        with self.assertRaises(BlockingIOError):
            self.listener.accept()

    def test_help_lists_one_command_a_line_without_connecting(self):
        done = self.wb("help")
        self.assertEqual(done.returncode, 0)
        lines = done.stdout.splitlines()
        self.assertTrue(any(l.strip().startswith("download FILE") for l in lines))
        self.assertTrue(any(l.strip().startswith("getupl FILE") for l in lines))
        one = self.wb("help", "write")
        self.assertEqual(one.returncode, 0)
        self.assertEqual(len(one.stdout.splitlines()), 1)
        self.assertIn("write TYPE INDEX VALUE", one.stdout)
        bare = subprocess.run([Z9WB], capture_output=True, text=True, timeout=10)
        self.assertEqual(bare.returncode, 2)
        self.assertIn("commands:", bare.stderr)
        none = self.wb("help", "nosuch")
        self.assertEqual((none.returncode, none.stdout), (2, ""))
        self.assertIn("no command nosuch", none.stderr)
        self.assert_nothing_connected()

    def test_an_unknown_command_or_missing_arguments_are_refused_before_connecting(self):
        cases = [
            (["nosuch"], "z9wb: no command nosuch"),
            (["read", "dint"], "read TYPE INDEX"),
            (["write", "dint", "1"], "write TYPE INDEX VALUE"),
            (["raw", "8", "0"], "raw SOURCE OFFSET LENGTH"),
            (["download"], "download FILE"),
            (["break", "1"], "break PROGRAM POSITION"),
            (["subscribe", "dint", "1"], "subscribe TYPE INDEX SLOT"),
        ]
        for args, text in cases:
            done = self.wb(*args)
            self.assertEqual(done.returncode, 2, args)
            self.assertIn(text, done.stderr, args)
        self.assert_nothing_connected()

    def test_bad_numbers_are_refused_with_exit_2_and_never_sent(self):
        cases = [
            (["write", "dint", "abc", "1"], "index abc"),
            (["write", "dint", "99999", "1"], "index 99999"),
            (["write", "sint", "1", "300"], "for sint"),
            (["write", "bool", "1", "2"], "BOOL takes 0 or 1"),
            (["write", "udint", "1", "-1"], "for udint"),
            (["write", "real", "1", "x"], "not a finite number"),
            (["read", "int", "-1"], "index -1"),
            (["subscribe", "dint", "1", "slot"], "slot slot"),
            (["download", "/nonexistent", "0"], "piece size 0"),
            (["ident", "0x1g"], "item 0x1g"),
            (["raw", "256", "0", "4"], "source 256"),
            (["raw", "8", "-1", "4"], "offset -1"),
            (["raw", "8", "0", "65536"], "length 65536"),
            (["break", "-40000", "1"], "program -40000"),
            (["unbreak", "-1", "1x"], "position 1x"),
            (["events", "--mask", "0x100"], "--mask 0x100"),
            (["events", "--count", "ten"], "--count ten"),
            (["events", "--seconds", "-1"], "--seconds -1"),
            (["discover", "--wait", "soon"], "--wait soon"),
        ]
        for args, text in cases:
            done = self.wb(*args)
            self.assertEqual(done.returncode, 2, args)
            self.assertIn(text, done.stderr, args)
        for port in ("0", "65536", "abc"):
            done = subprocess.run([Z9WB, "--host", self.addr, "--port", port, "check"],
                                  capture_output=True, text=True, timeout=10)
            self.assertEqual(done.returncode, 2, port)
            self.assertIn("not a port from 1 to 65535", done.stderr)
        self.assert_nothing_connected()

    def test_an_upload_read_longer_than_announced_is_refused(self):
        # A runtime that announces 3 bytes at the open, then sends 800-byte
        # pieces without end: the client stops at the first piece too many.
        def serve():
            self.listener.setblocking(True)
            conn, _ = self.listener.accept()
            with conn:
                while True:
                    head = conn.recv(4)
                    if len(head) < 4:
                        return
                    body = b""
                    while len(body) < struct.unpack(">H", head[2:4])[0]:
                        chunk = conn.recv(1024)
                        if not chunk:
                            return
                        body += chunk
                    sub = body[1]
                    data = b"\x00\x00\x00\x03" if sub == 4 else struct.pack(">H", 800) + b"x" * 800
                    conn.sendall(b"Z9" + struct.pack(">HB", len(data) + 4, 19) + b"\x00\x00" +
                                 bytes([sub]) + data)
        server = threading.Thread(target=serve, daemon=True)
        server.start()
        done = self.wb("getupl", os.path.join(tempfile.mkdtemp(prefix="z9wb-cli-"), "back"))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "z9wb: getupl: read back more than the size the open "
                                      "answered\n")

    def test_discover_says_when_nothing_answered(self):
        done = self.wb("discover", "--wait", "100")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertIn("z9wb: discover: no answer to %s within 100 ms" % self.addr, done.stderr)

    def test_wait_connects_once_the_runtime_listens(self):
        r = Runtime(self.id() + ".runtime", port=15230)
        self.addCleanup(r.cleanup)
        client = subprocess.Popen([Z9WB, "--host", r.addr, "--port", "15230", "--wait", "60",
                                   "check"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        time.sleep(0.3)  # the client tries before the runtime exists
        r.start("/wait")
        out, err = client.communicate(timeout=90)
        self.assertEqual(client.returncode, 0, err)
        self.assertEqual(out.strip(), "check: the runtime speaks this protocol")
        self.assertEqual(r.stop(), 0)
        no_wait = subprocess.run([Z9WB, "--host", r.addr, "--port", "15230", "check"],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(no_wait.returncode, 1)
        self.assertIn("z9wb: connect to %s port 15230: " % r.addr, no_wait.stderr)
        events = subprocess.run([Z9WB, "--host", r.addr, "events", "--seconds", "1"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(events.returncode, 1)
        self.assertIn("z9wb: connect to %s port 9000: " % r.addr, events.stderr)


if __name__ == "__main__":
    unittest.main()
