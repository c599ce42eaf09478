"""The configured Modbus master of a running runtime against real peers: the
libmodbus server over TCP, pymodbus servers over UDP and, through socat pty
pairs, RTU and ASCII; and one runtime's master polling another runtime's
slave. Each request is seen at the peer with its function, address and
count, and each value in its variable with its word order and scaling."""
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
from runtimeproc import Runtime, address_for  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"


def device(number, port, flags, text):
    t = text.encode() + b"\0"
    if len(t) % 2:
        t += b"\0"
    return struct.pack("<7H", 14 + len(t), 1, number, port, 0, flags, 0) + t


def request(number, dev, fn, start, count, mode=1, period=50, tries=2, timeout=300, size=None):
    if size is None:
        size = (count + 7) // 8 if fn in (1, 2, 15) else 2 * count
    return struct.pack("<13H", 26, 2, number, dev, 1, mode, period, fn, start, count, tries, timeout, size)


def mapping(req, index, type_code, var, kind, fmt=0, gain=None, offset=0.0):
    if gain is None:
        return struct.pack("<9H", 18, 3, req, index, fmt, 0xFFFF, type_code, var, kind)
    return struct.pack("<9HIff", 30, 5, req, index, fmt, 0xFFFF, type_code, var, kind, 0, gain, offset)


def slave_area(number, dev, kind, start, count):
    return struct.pack("<13H", 26, 2, number, dev, 1, 0, 0, kind, start, count, 0, 0, 2 * count)


def section(records):
    body = struct.pack("<II", 0, 0) + b"".join(records) + b"\0\0\0\0"
    return "".join('data ext2 "%s"\n' % body[i:i + 32].hex().upper() for i in range(0, len(body), 32))


DINT, REAL, INT = 2, 3, 11


def app(name, variables, records):
    return ('app "%s"\ncycletime 10000\n%s\nprogram main\n        RET\nEND_PROGRAM\n' % (name, variables)
            + section(records))


class Peer:
    """A peer process whose stdout lines ("REQ fn addr count", "REG addr v")
    are collected."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        import threading
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.time() + 10
        while time.time() < deadline and "READY" not in self.lines:
            time.sleep(0.02)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def stop(self):
        if self.proc.poll() is not None:
            if not self.proc.stdout.closed:
                self.proc.stdout.close()
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class RuntimeCase:
    """Runtimes of a test on their own data roots and loopback addresses, and
    their variables read through the workbench client."""

    def start_runtime(self, name, port, text, prelude=None):
        r = Runtime(name, port=port)
        self.addCleanup(r.cleanup)
        folder = os.path.join(r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        src = os.path.join(r.root, "app.z9s")
        with open(src, "w") as f:
            f.write(text)
        subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", os.path.join(folder, "z9.cod")],
                       check=True, timeout=30)
        if prelude:
            prelude(r)
        r.start()
        self.addCleanup(r.stop)
        return r

    def wb(self, r, *args):
        out = subprocess.run([os.path.join(BIN_DIR, "z9wb"), "--host", r.addr, "--port", str(r.port)]
                             + list(args), capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout.strip()

    def read(self, r, kind, index):
        return self.wb(r, "read", kind, str(index)).split()[-1]

    def wait_value(self, r, kind, index, want, seconds=15):
        got = None
        deadline = time.time() + seconds
        while time.time() < deadline:
            got = self.read(r, kind, index)
            if got == want:
                return got
            time.sleep(0.1)
        return got

    def wait_line(self, peer, line, seconds=15):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if line in peer.lines:
                return True
            time.sleep(0.05)
        return False



class MasterPeersTest(RuntimeCase, unittest.TestCase):
    def test_tcp_against_libmodbus(self):
        server = os.path.join(BIN_DIR, "z9_mbserver")
        if not os.path.exists(server):
            self.skipTest("libmodbus not installed")
        peer_addr = address_for(self.id() + ".peer")
        peer = Peer([server, peer_addr, "15801"])
        self.addCleanup(peer.stop)
        variables = "var r0 : DINT\nvar r1 : DINT\nvar w : DINT = 74565\nvar e : DINT = 7\nvar g : DINT\n" \
                    "var sc : REAL\n"
        records = [device(1, 15801, 0x01, peer_addr),
                   request(1, 1, 3, 10, 3), request(2, 1, 16, 20, 2),
                   mapping(1, 0, DINT, 1, 0),                 # register 10
                   mapping(1, 0, DINT, 2, 0, 0x0002),         # 10..11 high word first
                   mapping(1, 2, REAL, 6, 0, 0, 10.0, 5.0),   # (1012 - 5) / 10
                   mapping(1, 0, DINT, 4, 2),                 # error copy
                   mapping(1, 0, DINT, 5, 6),                 # good count
                   mapping(2, 0, DINT, 3, 1, 0x8002)]         # w into 20..21, low word first
        r = self.start_runtime(self.id(), 15800, app("MTCP", variables, records))
        r.wait_status("Project: MTCP", timeout=10)
        self.assertTrue(self.wait_line(peer, "REQ 3 10 3"), peer.lines)
        self.assertTrue(self.wait_line(peer, "REQ 16 20 2"), peer.lines)
        self.assertTrue(self.wait_line(peer, "REG 20 %d" % (74565 & 0xFFFF)), peer.lines)
        self.assertTrue(self.wait_line(peer, "REG 21 %d" % (74565 >> 16)), peer.lines)
        self.assertEqual(self.wait_value(r, "dint", 1, "1010"), "1010")
        self.assertEqual(self.read(r, "dint", 2), str((1010 << 16) | 1011))
        self.assertEqual(self.read(r, "dint", 4), "0")
        self.assertNotEqual(self.read(r, "dint", 5), "0")
        self.assertAlmostEqual(float(self.read(r, "real", 6)), 100.7, places=3)
        # The server goes away: the reply timeout or the broken connection.
        peer.stop()
        deadline = time.time() + 10
        while time.time() < deadline and self.read(r, "dint", 4) not in ("128", "130"):
            time.sleep(0.1)
        self.assertIn(self.read(r, "dint", 4), ("128", "130"))

    def test_udp_rtu_and_ascii_against_pymodbus(self):
        try:
            import pymodbus  # noqa: F401
        except ImportError:
            self.skipTest("pymodbus not installed")
        if shutil.which("socat") is None:
            self.skipTest("socat not installed")
        peer_addr = address_for(self.id() + ".peer")
        udp = Peer([PY, os.path.join(HERE, "mbpeers.py"), "udp", peer_addr, "15811"])
        self.addCleanup(udp.stop)
        socats = []
        peers = {}

        def lines(r):
            dev = os.path.join(r.root, "dev")
            os.makedirs(dev, exist_ok=True)
            for n in (1, 2):
                far = os.path.join(dev, "peer%d" % n)
                socats.append(subprocess.Popen(
                    ["socat", "pty,raw,echo=0,link=%s" % os.path.join(dev, "COM%d" % n),
                     "pty,raw,echo=0,link=%s" % far], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            deadline = time.time() + 5
            while time.time() < deadline and not all(
                    os.path.exists(os.path.join(dev, "peer%d" % n)) for n in (1, 2)):
                time.sleep(0.05)
            peers["rtu"] = Peer([PY, os.path.join(HERE, "mbpeers.py"), "rtu", os.path.join(dev, "peer1")])
            peers["ascii"] = Peer([PY, os.path.join(HERE, "mbpeers.py"), "ascii", os.path.join(dev, "peer2")])

        def cleanup():
            for p in peers.values():
                p.stop()
            for s in socats:
                s.terminate()
                s.wait(timeout=10)
        self.addCleanup(cleanup)
        variables = "var u : DINT\nvar s : DINT\nvar a : DINT\nvar wa : DINT = 321\nvar ws : DINT = 654\n" \
                    "var e1 : DINT = 7\nvar e2 : DINT = 7\nvar e3 : DINT = 7\n"
        records = [device(1, 15811, 0x01, "UDP:" + peer_addr),
                   device(2, 0, 0x11, "COM1:19200,N,8,1"),
                   device(3, 0, 0x11, "ASCII:COM2:19200,N,8,1"),
                   request(1, 1, 4, 5, 1), request(2, 2, 3, 7, 1), request(3, 2, 6, 8, 1),
                   request(4, 3, 3, 9, 1, timeout=500), request(5, 3, 16, 30, 1, timeout=500),
                   mapping(1, 0, DINT, 1, 0), mapping(2, 0, DINT, 2, 0), mapping(4, 0, DINT, 3, 0),
                   mapping(3, 0, DINT, 5, 1), mapping(5, 0, DINT, 4, 1),
                   mapping(1, 0, DINT, 6, 2), mapping(2, 0, DINT, 7, 2), mapping(4, 0, DINT, 8, 2)]
        r = self.start_runtime(self.id(), 15810, app("MPY", variables, records), prelude=lines)
        r.wait_status("Project: MPY", timeout=10)
        self.assertEqual(self.wait_value(r, "dint", 1, "2005"), "2005")   # UDP input register 5
        self.assertEqual(self.wait_value(r, "dint", 2, "3007"), "3007")   # RTU holding 7
        self.assertEqual(self.wait_value(r, "dint", 3, "4009"), "4009")   # ASCII holding 9
        for i in (6, 7, 8):
            self.assertEqual(self.read(r, "dint", i), "0")
        self.assertTrue(self.wait_line(udp, "REQ 4 5 1"), udp.lines)
        self.assertTrue(self.wait_line(peers["rtu"], "REQ 3 7 1"), peers["rtu"].lines)
        self.assertTrue(self.wait_line(peers["rtu"], "REG 8 654"), peers["rtu"].lines)
        self.assertTrue(self.wait_line(peers["ascii"], "REQ 3 9 1"), peers["ascii"].lines)
        self.assertTrue(self.wait_line(peers["ascii"], "REG 30 321"), peers["ascii"].lines)

    def test_runtime_master_polls_runtime_slave(self):
        slave_vars = "var x : DINT = 4242\nvar y : DINT\nvar f : DINT = 70000\n"
        slave_records = [device(1, 1, 0x100, "plc"), slave_area(1, 1, 3, 0, 10),
                         mapping(1, 0, DINT, 1, 0), mapping(1, 1, DINT, 2, 0),
                         mapping(1, 2, DINT, 3, 0, 0x0002)]
        s = self.start_runtime(self.id() + ".slave", 15820, app("MSLAVE", slave_vars, slave_records))
        s.wait_status("Project: MSLAVE", timeout=10)
        master_vars = "var got : DINT\nvar out : DINT = 99\nvar wide : DINT\nvar e : DINT = 7\n"
        master_records = [device(1, 15820, 0x01, s.addr), request(1, 1, 3, 0, 4), request(2, 1, 6, 1, 1),
                          mapping(1, 0, DINT, 1, 0), mapping(1, 2, DINT, 3, 0, 0x0002),
                          mapping(1, 0, DINT, 4, 2), mapping(2, 0, DINT, 2, 1)]
        m = self.start_runtime(self.id() + ".master", 15821, app("MMASTER", master_vars, master_records))
        m.wait_status("Project: MMASTER", timeout=10)
        self.assertEqual(self.wait_value(m, "dint", 1, "4242"), "4242")
        self.assertEqual(self.wait_value(m, "dint", 3, "70000"), "70000")
        self.assertEqual(self.read(m, "dint", 4), "0")
        self.assertEqual(self.wait_value(s, "dint", 2, "99"), "99")
        # A change in the master's variable reaches the slave's.
        self.wb(m, "write", "dint", "2", "1234")
        self.assertEqual(self.wait_value(s, "dint", 2, "1234"), "1234")


if __name__ == "__main__":
    unittest.main()
