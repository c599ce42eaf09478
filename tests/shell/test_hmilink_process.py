"""The HMI link in a running runtime: an application with the HMI
pseudo-board opens the link on port 5555 of the runtime's address and starts
the HMI program once (a stub that maps the HMI shared memory, logs its start
and ends on the quit pair in registers 8203 and 8204); a PC tool written
here from the frame format stores a password file; the application stopped
in the middle of a screen transfer ends the session, tells the HMI program
to quit and leaves the runtime with the descriptors it had before."""
import collections
import mmap
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(__file__)
sys.path.insert(0, HERE)
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
Z9WB = os.path.join(BIN_DIR, "z9wb")
Z9IMG = os.path.join(BIN_DIR, "z9img")
PORT = 15390


def record(first, slot, group, count, type_code, params=()):
    head = struct.pack("<HHHHHHi", 16 + 4 * len(params), 6, first, slot, group, count, type_code)
    return head + b"".join(struct.pack("<i", p) for p in params)


SOURCE = """app "HMI"
cycletime 20000
var link : BOOL[1]
program main
        RET
END_PROGRAM
data io "%s"
""" % (record(1, 23, 0, 1, 7) + b"\0\0").hex()

# The stub HMI program: maps the segment, logs its start, polls the quit pair.
STUB = r'''#!/usr/bin/python3
import mmap, os, struct, sys, time
log, name = sys.argv[0] + ".log", "/dev/shm/z9hmi-" + os.environ.get("Z9HMI_INSTANCE", "")
with open(log, "a") as f:
    f.write("start\n")
fd = os.open(name, os.O_RDONLY)
seg = mmap.mmap(fd, 0, prot=mmap.PROT_READ)
def short(reg):
    return struct.unpack_from("<h", seg, 16 + 8 * reg)[0]
for _ in range(1200):
    if short(8203) == 0x5A39 and short(8204) == 0x0071:
        with open(log, "a") as f:
            f.write("quit\n")
        sys.exit(0)
    time.sleep(0.05)
'''


def entry(root, *names):
    """The path below root whose components match names without regard to
    letter case (the runtime keeps the spelling already on disk)."""
    path = root
    for name in names:
        found = [e for e in os.listdir(path) if e.lower() == name.lower()] if os.path.isdir(path) else []
        path = os.path.join(path, found[0] if found else name)
    return path


def header(code, word8=0, length=0):
    return struct.pack("<B3xIII", code, 0, word8, length)


class HmiLinkProcessTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="z9hmi-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.rt = Runtime(self.id(), port=PORT)
        self.addCleanup(self.rt.cleanup)
        self.instance = "t%d" % os.getpid()
        self.stub = os.path.join(self.tmp, "hmi.py")
        with open(self.stub, "w") as f:
            f.write(STUB)
        os.chmod(self.stub, 0o755)
        os.makedirs(os.path.join(self.rt.root, "host"), exist_ok=True)
        with open(os.path.join(self.rt.root, "host", "settings.txt"), "w") as f:
            f.write("hmi_program = %s\nhmi_instance = %s\n" % (self.stub, self.instance))
        os.environ["Z9HMI_INSTANCE"] = self.instance
        src = os.path.join(self.tmp, "hmi.z9s")
        with open(src, "w") as f:
            f.write(SOURCE)
        folder = os.path.join(self.rt.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        subprocess.run([Z9IMG, src, "-o", os.path.join(folder, "z9.cod")], check=True, timeout=30)

    def log(self):
        try:
            with open(self.stub + ".log") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for(self, cond, what, timeout=15):
        """Polls cond; fails with what (a text, or a function giving it)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if cond():
                return
            time.sleep(0.05)
        self.fail(what() if callable(what) else what)

    def tool(self):
        end = time.monotonic() + 10
        while True:
            try:
                return socket.create_connection((self.rt.addr, 5555), timeout=5)
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)

    def answer(self, s):
        got = b""
        while len(got) < 16:
            chunk = s.recv(16 - len(got))
            if not chunk:
                return None
            got += chunk
        return got[0]

    def fds(self):
        """What the runtime holds open: sockets and pipes by kind, files by
        path."""
        held = collections.Counter()
        folder = "/proc/%d/fd" % self.rt.proc.pid
        for fd in os.listdir(folder):
            try:
                held[re.sub(r"\[\d+\]$", "", os.readlink(os.path.join(folder, fd)))] += 1
            except OSError:
                pass  # closed meanwhile
        return held

    def idle_fds(self):
        """The descriptors the idle runtime keeps: those held at every one of
        ten looks over half a second (the status file and the load figures
        are open for moments while they are written and read)."""
        kept = self.fds()
        for _ in range(9):
            time.sleep(0.05)
            kept &= self.fds()
        return kept

    def test_link_files_program_and_a_stop_mid_transfer(self):
        self.rt.start("/wait")
        # Counted once the start-up has opened every listener, before any
        # connection: one the runtime has accepted and not yet seen closed
        # would be counted with the rest.
        self.rt.expect("ready:")
        before = self.idle_fds()
        subprocess.run([Z9WB, "--host", self.rt.addr, "--port", str(PORT), "start"], check=True, timeout=20)
        self.wait_for(lambda: self.log() == "start\n", "the HMI program starts once")

        with self.tool() as s:
            s.sendall(header(0xE1) + header(0xB0) + header(0x01, 0, 6) + b"secret" + header(0x01))
            self.assertEqual(self.answer(s), 0xD0)
        with open(entry(self.rt.root, "System_Disk", "Orvane", "lumorix", "passwd.txt")) as f:
            self.assertEqual(f.read(), "secret")

        cut = self.tool()
        cut.sendall(header(0xE1) + header(0xA0) + header(0x21) + header(0x01, 0, 4) + b"half")
        time.sleep(0.3)
        subprocess.run([Z9WB, "--host", self.rt.addr, "--port", str(PORT), "stop"], check=True, timeout=20)
        self.wait_for(lambda: self.log() == "start\nquit\n", "the HMI program told to quit")
        self.assertIn(self.answer(cut), (None, 0xD1), "the cut session ends")
        cut.close()
        self.assertFalse(os.path.exists(entry(self.rt.root, "Email_ETH", "Lumorix", "Lumorix_01.txt")))
        self.wait_for(lambda: self.fds() == before,
                      lambda: "the runtime's descriptors back to %s: %s" % (dict(before), dict(self.fds())),
                      timeout=60)
        with self.assertRaises(OSError):
            socket.create_connection((self.rt.addr, 5555), timeout=2).close()


if __name__ == "__main__":
    unittest.main()
