"""Starting the real runtime process for the shell's process tests."""
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import zlib

BIN = os.path.join(os.environ.get("Z9_BIN_DIR", "build/rel/bin"), "z9runtime")


def address_for(name):
    """A loopback address of this test's own, derived from its name and the
    checkout it runs from (another checkout may run the same test at the same
    time), as tests/support/loopback.cpp derives the unit tests' addresses."""
    h = zlib.crc32(("%s@%s" % (name, os.environ.get("Z9_SOURCE_DIR", os.getcwd()))).encode())
    return "127.64.%d.%d" % (1 + h % 250, 2 + (h // 250) % 250)


def hmi_segment(root):
    """The path of the HMI shared-memory segment that a runtime on `root`
    maps: /dev/shm/z9hmi- and the settings' hmi_instance, else the FNV-1a
    hash of the root path (made absolute, without trailing slashes) in 8 hex
    digits, as the runtime names it."""
    instance = None
    try:
        with open(os.path.join(root, "host", "settings.txt")) as f:
            for line in f:
                key, eq, value = line.split("#", 1)[0].partition("=")
                if eq and key.strip().lower() == "hmi_instance" and value.strip():
                    instance = value.strip()
    except OSError:
        pass
    if instance is None:
        path = root if root.startswith("/") else os.getcwd() + "/" + root
        while len(path) > 1 and path.endswith("/"):
            path = path[:-1]
        h = 2166136261
        for c in path.encode():
            h = ((h ^ c) * 16777619) & 0xFFFFFFFF
        instance = "%08x" % h
    return "/dev/shm/z9hmi-" + instance


def remove_hmi_segment(root):
    """Removes the segment of a runtime on `root` that did not end in order
    (killed, or ended by a reboot request or the watchdog, which leave it for
    the restart): a test leaves nothing in /dev/shm."""
    try:
        os.unlink(hmi_segment(root))
    except OSError:
        pass


def read_exact(sock, n):
    """n bytes from sock; a closed connection fails the test."""
    got = b""
    while len(got) < n:
        chunk = sock.recv(n - len(got))
        if not chunk:
            raise AssertionError("connection closed")
        got += chunk
    return got


class Runtime:
    """One runtime process on its own data root and loopback address."""

    def __init__(self, name, root=None, port=15100):
        self.name = name
        self.addr = address_for(name)
        self.port = port
        self.own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="z9shell-")
        self.proc = None
        self.lines = queue.Queue()
        self.seen = []

    def start(self, *args, preexec=None):
        cmd = [BIN, "--root", self.root, "--bind", self.addr, "/port=%d" % self.port] + list(args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, preexec_fn=preexec)
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, text, timeout=30.0):
        """Waits for an output line containing text; answers it."""
        end = time.monotonic() + timeout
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
        raise AssertionError("no line with %r; seen: %r" % (text, self.seen))

    def connect(self, wait=30.0, timeout=10.0):
        """A TCP connection to the runtime's port, tried until it listens
        (at most `wait` seconds)."""
        end = time.monotonic() + wait
        while True:
            try:
                return socket.create_connection((self.addr, self.port), timeout=timeout)
            except OSError:
                if time.monotonic() > end:
                    raise AssertionError("the runtime does not listen on %s:%d" %
                                         (self.addr, self.port))
                time.sleep(0.05)

    def status_file(self):
        try:
            with open(os.path.join(self.root, "host", "status.txt")) as f:
                return f.read()
        except OSError:
            return ""

    def wait_status(self, text, timeout=20.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.status_file():
                return time.monotonic()
            time.sleep(0.02)
        raise AssertionError("status.txt never showed %r: %r" % (text, self.status_file()))

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, timeout=20):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=timeout)

    def cleanup(self):
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            remove_hmi_segment(self.root)
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)
