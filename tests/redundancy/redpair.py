"""Two runtime processes as a hot-standby pair on one machine: each on its own
data root and loopback address (main x.y.z.2, backup x.y.z.3), the COM5
heartbeat over a socat pty pair, the UDP alive link on loopback."""
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
from runtimeproc import remove_hmi_segment  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
BIN = os.path.join(BIN_DIR, "z9runtime")
WB = os.path.join(BIN_DIR, "z9wb")
PORT = 15210

# Counts its cycles in `count` (DINT 1), keeps it in retain slot 1, and shows
# the redundancy status through GETACTIVERTSTAT.
APP = """
app "PAIR"
cycletime %(cycle)d
var count    : DINT = 0
var one      : DINT = 1
var slot     : DINT = 1
var timeouts : DINT
var ok       : BOOL
var present  : BOOL
var conn     : BOOL
var running  : BOOL
var swapping : BOOL
var swaptime : TIME
var switch   : BOOL
var switched : BOOL
function RETAIN_VAR
class GETACTIVERTSTAT
class ACTIVERTSWITCH
instance st GETACTIVERTSTAT
instance sw ACTIVERTSWITCH
program main
        ADD_DINT count, count, one
        CALL_CF RETAIN_VAR, [DINT, count, slot, ok], BOOL
        CALL_FB st, [present, conn, running, timeouts, swapping, swaptime]
        CALL_FB sw, [switch, switched]
        RET
END_PROGRAM
"""

# BOOL indexes of the status outputs (8-bit variables, numbered from 1).
BOOL_OK, BOOL_PRESENT, BOOL_CONN, BOOL_RUNNING, BOOL_SWAP = 1, 2, 3, 4, 5
BOOL_SWITCH, BOOL_SWITCHED = 6, 7


def build_image(tmp, cycle_us=10000, extra=""):
    src = os.path.join(tmp, "pair%d.z9s" % cycle_us)
    with open(src, "w") as f:
        f.write(APP % {"cycle": cycle_us} + extra)
    out = src[:-4] + ".cod"
    subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", out], check=True)
    with open(out, "rb") as f:
        return f.read()


def subnet_for(name):
    """A loopback /24 of this test's own (x.y.z.2 and x.y.z.3 are used)."""
    h = zlib.crc32(("%s@%s" % (name, os.environ.get("Z9_SOURCE_DIR", os.getcwd()))).encode())
    return "127.%d.%d" % (100 + h % 100, 1 + (h // 100) % 250)


def frame(kind, data=b""):
    return b"Z9" + struct.pack(">H", len(data) + 1) + bytes([kind]) + data


def read_exact(sock, n):
    got = b""
    while len(got) < n:
        chunk = sock.recv(n - len(got))
        if not chunk:
            raise AssertionError("connection closed")
        got += chunk
    return got


class Node:
    """One runtime of the pair."""

    def __init__(self, root, addr, partner, rotary, enabled=True):
        self.root, self.addr, self.partner, self.rotary = root, addr, partner, rotary
        self.proc = None
        self.lines = queue.Queue()
        self.seen = []
        os.makedirs(os.path.join(root, "host"), exist_ok=True)
        os.makedirs(os.path.join(root, "dev"), exist_ok=True)
        with open(os.path.join(root, "host", "settings.txt"), "w") as f:
            f.write("rotary = %d\n" % rotary)
            if enabled:
                f.write("redundancy = on\nredundancy_partner = %s\nredundancy_local = %s\n"
                        "redundancy_pause_ms = 0\n" % (partner, addr))

    def code_path(self):
        return os.path.join(self.root, "System_Disk", "Orvane", "z9.cod")

    def store_code(self, image):
        os.makedirs(os.path.dirname(self.code_path()), exist_ok=True)
        with open(self.code_path(), "wb") as f:
            f.write(image)

    def code(self):
        try:
            with open(self.code_path(), "rb") as f:
                return f.read()
        except OSError:
            return None

    def start(self, *args):
        cmd = [BIN, "--root", self.root, "--bind", self.addr, "/port=%d" % PORT] + list(args)
        self.seen = []
        self.lines = queue.Queue()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, args=(self.proc, self.lines), daemon=True).start()
        return self

    @staticmethod
    def _read(proc, lines):
        for line in proc.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    def expect(self, text, timeout=15.0):
        end = time.monotonic() + timeout
        for line in self.seen:
            if text in line:
                return line
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
            if text in line:
                return line
        raise AssertionError("%s: no line with %r; seen: %r" % (self.addr, text, self.seen[-40:]))

    def drain(self):
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return self.seen
            if line is None:
                return self.seen
            self.seen.append(line)

    def has_seen(self, text):
        return any(text in line for line in self.drain())

    def wb(self, *args, timeout=5.0):
        r = subprocess.run([WB, "--host", self.addr, "--port", str(PORT), "--timeout", "2000"] +
                           [str(a) for a in args], capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout.strip()

    def read(self, type_, index):
        rc, out = self.wb("read", type_, index)
        if rc != 0:
            raise AssertionError("read %s %s at %s: %s" % (type_, index, self.addr, out))
        return int(out.split()[-1], 0) if out.split()[-1].lstrip("-").isdigit() else out

    def status_file(self):
        try:
            with open(os.path.join(self.root, "host", "status.txt")) as f:
                return f.read()
        except OSError:
            return ""

    def running_app(self):
        return "Project: PAIR" in self.status_file()

    def retain_slot1(self):
        try:
            with open(os.path.join(self.root, "host", "battery.bin"), "rb") as f:
                return struct.unpack("<i", f.read(4))[0]
        except (OSError, struct.error):
            return None

    def query(self, text):
        """A redundancy text query (kind 128): the answer text, or None when
        none came within a second."""
        s = socket.create_connection((self.addr, PORT), timeout=5)
        try:
            s.sendall(frame(128, text.encode()))
            s.settimeout(1.0)
            try:
                head = read_exact(s, 5)
            except socket.timeout:
                return None
            n = struct.unpack(">H", head[2:4])[0]
            return read_exact(s, n - 1).rstrip(b"\0").decode()
        finally:
            s.close()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self.stop()
        if self.proc:
            self.proc.stdout.close()
        remove_hmi_segment(self.root)


class Pair:
    """The main (rotary 7, x.y.z.2) and the backup (rotary 9, x.y.z.3)."""

    def __init__(self, name, enabled=True):
        self.tmp = tempfile.mkdtemp(prefix="z9pair-")
        net = subnet_for(name)
        self.main_addr, self.backup_addr = net + ".2", net + ".3"
        self.main = Node(os.path.join(self.tmp, "main"), self.main_addr, self.backup_addr, 7, enabled)
        self.backup = Node(os.path.join(self.tmp, "backup"), self.backup_addr, self.main_addr, 9, enabled)
        self.socat = None
        self.link()

    def link(self):
        """The COM5 cable: a socat pty pair linked as ROOT/dev/COM5 of both."""
        for n in (self.main, self.backup):
            try:
                os.unlink(os.path.join(n.root, "dev", "COM5"))
            except OSError:
                pass
        self.socat = subprocess.Popen(
            ["socat", "pty,raw,echo=0,link=%s" % os.path.join(self.main.root, "dev", "COM5"),
             "pty,raw,echo=0,link=%s" % os.path.join(self.backup.root, "dev", "COM5")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            if all(os.path.exists(os.path.join(n.root, "dev", "COM5")) for n in (self.main, self.backup)):
                return
            time.sleep(0.02)
        raise AssertionError("socat made no pty pair")

    def cut_serial(self):
        if self.socat and self.socat.poll() is None:
            self.socat.kill()
            self.socat.wait()

    def close(self):
        self.main.close()
        self.backup.close()
        self.cut_serial()
        shutil.rmtree(self.tmp, ignore_errors=True)
