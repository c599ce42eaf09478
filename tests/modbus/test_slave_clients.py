"""The Modbus slave of the running runtime against independent clients: the
libmodbus test client and mbpoll over Modbus TCP on the communication
server's port, and pymodbus over UDP to an MBSLAVEUDP block."""
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
PORT = 15502
UDP_PORT = 15503


def device(number, unit, flags, text):
    t = text.encode() + b"\0"
    if len(t) % 2:
        t += b"\0"
    return struct.pack("<7H", 14 + len(t), 1, number, unit, 0, flags, 0) + t


def area(number, dev, kind, start, count):
    size = (count + 7) // 8 if kind in (1, 2) else 2 * count
    return struct.pack("<13H", 26, 2, number, dev, 1, 0, 0, kind, start, count, 0, 0, size)


def mapping(request, index, type_code, var, kind):
    return struct.pack("<9H", 18, 3, request, index, 0, 0xFFFF, type_code, var, kind)


DINT, BOOL = 2, 1
RECORDS = [
    device(1, 1, 0x100, "plc"),
    area(1, 1, 3, 0, 200),      # holding 0..199
    area(2, 1, 1, 0, 2000),     # coils 0..1999
    area(3, 1, 4, 0, 10),       # input registers 0..9
    area(4, 1, 2, 0, 16),       # discrete inputs 0..15
    mapping(1, 0, DINT, 1, 0),  # holding 0 <-> a
    mapping(1, 1, DINT, 2, 1),  # holding 1 <- b
    mapping(3, 0, DINT, 2, 1),  # input register 0 <- b
    mapping(2, 0, BOOL, 1, 0),  # coil 0 <-> c
    mapping(4, 0, BOOL, 1, 1),  # discrete input 0 <- c
]

APP = """app "MBTEST"
cycletime 20000
var a : DINT = 0
var b : DINT = 0
var one : DINT = 1
var port : DINT = %d
var unit : DINT = 0
var c : BOOL
var on : BOOL = true
var crc : BOOL = false
var open : BOOL
var line : STRING(24) = "COM5:19200,N,8,1"
var ropen : BOOL
class MBSLAVEUDP
class MBSLAVERTU
instance u MBSLAVEUDP
instance r MBSLAVERTU
program main
        ADD_DINT b, a, one
        CALL_FB u, [on, port, unit, crc, open]
        CALL_FB r, [on, line, unit, ropen]
        RET
END_PROGRAM
""" % UDP_PORT


def section():
    body = struct.pack("<II", 0, 0) + b"".join(RECORDS) + b"\0\0\0\0"
    return "".join('data ext2 "%s"\n' % body[i:i + 32].hex().upper() for i in range(0, len(body), 32))


class SlaveClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rt = Runtime("modbus-slave-clients", port=PORT)
        folder = os.path.join(cls.rt.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        src = os.path.join(cls.rt.root, "mbtest.z9s")
        with open(src, "w") as f:
            f.write(APP + section())
        subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", os.path.join(folder, "z9.cod")],
                       check=True, timeout=30)
        # COM5: the RTU block's line; COM6: the communication server's serial side.
        cls.socat = []
        cls.pty = {}
        if shutil.which("socat"):
            os.makedirs(os.path.join(cls.rt.root, "dev"), exist_ok=True)
            for n in (5, 6):
                cls.pty[n] = os.path.join(cls.rt.root, "dev", "client%d" % n)
                cls.socat.append(subprocess.Popen(
                    ["socat", "pty,raw,echo=0,link=%s" % os.path.join(cls.rt.root, "dev", "COM%d" % n),
                     "pty,raw,echo=0,link=%s" % cls.pty[n]], stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL))
            deadline = time.time() + 5
            while time.time() < deadline and not all(os.path.exists(p) for p in cls.pty.values()):
                time.sleep(0.05)
        cls.rt.start("/COM6:19200,N,8,1")
        cls.rt.wait_status("Project: MBTEST", timeout=10)
        time.sleep(0.3)

    @classmethod
    def tearDownClass(cls):
        cls.rt.stop()
        for p in cls.socat:
            p.terminate()
            p.wait(timeout=10)
        cls.rt.cleanup()

    def test_libmodbus_client(self):
        client = os.path.join(BIN_DIR, "z9_mbclient")
        if not os.path.exists(client):
            self.skipTest("libmodbus not installed")
        out = subprocess.run([client, self.rt.addr, str(PORT)], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_mbpoll_tcp(self):
        if shutil.which("mbpoll") is None:
            self.skipTest("mbpoll not installed")
        base = ["mbpoll", "-m", "tcp", "-a", "1", "-p", str(PORT), "-0", "-1", "-o", "2"]
        w = subprocess.run(base + ["-t", "4", "-r", "20", self.rt.addr, "1234", "5678"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(w.returncode, 0, w.stdout + w.stderr)
        r = subprocess.run(base + ["-t", "4", "-r", "20", "-c", "2", self.rt.addr],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("[20]: \t1234", r.stdout)
        self.assertIn("[21]: \t5678", r.stdout)
        r = subprocess.run(base + ["-t", "4", "-r", "300", self.rt.addr], capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)

    def test_mbpoll_rtu_block(self):
        """MBSLAVERTU with unit input 0 answers as the slave definition's unit 1."""
        self.rtu_write_read(self.pty.get(5), 40, 4321)

    def test_mbpoll_rtu_server_serial_side(self):
        """Modbus RTU on the communication server's serial port (kind 16)."""
        self.rtu_write_read(self.pty.get(6), 41, 1234)

    def rtu_write_read(self, pty, register, value):
        if shutil.which("mbpoll") is None or pty is None:
            self.skipTest("mbpoll or socat not installed")
        base = ["mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-a", "1", "-0", "-1", "-o", "2"]
        w = subprocess.run(base + ["-t", "4", "-r", str(register), pty, str(value)], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(w.returncode, 0, w.stdout + w.stderr)
        r = subprocess.run(base + ["-t", "4", "-r", str(register), "-c", "1", pty], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("[%d]: \t%d" % (register, value), r.stdout)
        r = subprocess.run(base + ["-a", "7", "-t", "4", "-r", str(register), pty], capture_output=True,
                           text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)  # another unit: no answer

    def test_pymodbus_udp(self):
        try:
            from pymodbus.client import ModbusUdpClient
        except ImportError:
            self.skipTest("pymodbus not installed")
        client = ModbusUdpClient(self.rt.addr, port=UDP_PORT, timeout=2)
        client.connect()
        try:
            kw = {}
            import inspect
            params = inspect.signature(client.write_register).parameters
            kw = {"slave": 1} if "slave" in params else {"unit": 1}
            w = client.write_register(30, 777, **kw)
            self.assertFalse(w.isError(), w)
            r = client.read_holding_registers(30, 1, **kw)
            self.assertFalse(r.isError(), r)
            self.assertEqual(r.registers, [777])
            w = client.write_register(0, 99, **kw)
            self.assertFalse(w.isError(), w)
            deadline = time.time() + 5
            regs = None
            while time.time() < deadline:
                r = client.read_input_registers(0, 1, **kw)
                if not r.isError():
                    regs = r.registers
                    if regs == [100]:
                        break
                time.sleep(0.05)
            self.assertEqual(regs, [100])
            r = client.read_holding_registers(0, 126, **kw)
            self.assertTrue(r.isError())
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main()
