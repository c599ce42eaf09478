"""A hostile main: a script on x.y.z.2:9001 (with UDP "Active" datagrams on
40750, so that the backup keeps trying it) serves a real backup table pieces
outside their tables, schedule file names with ".." or too long, and
truncated code. Each is refused; no file is written outside its folder, no
truncated code file is saved, and the backup lives on."""
import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from redpair import Pair, build_image, read_exact  # noqa: E402


def frame(mode, code):
    return b"{" + mode + code + b"}"


def info_block(image, size=None):
    crc = struct.unpack("<I", image[-4:])[0]
    b = bytearray(512)
    b[0:4] = frame(b"M", b"1")
    struct.pack_into("<II", b, 4, crc, len(image) if size is None else size)
    return bytes(b)


def piece(table, offset, data, length=None):
    return bytes([table]) + struct.pack(">II", len(data) if length is None else length, offset) + data


def file_start(folder, name):
    return bytes([0xFC, len(folder), len(name)]) + folder + name


END = b"\xff" + bytes(512)


class HostileMain:
    def __init__(self, pair, image):
        self.pair, self.image = pair, image
        self.cases = []
        self.done = threading.Event()
        self.stop = False
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((pair.main_addr, 9001))
        self.listener.listen(1)
        self.listener.settimeout(0.2)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((pair.main_addr, 40750))
        threading.Thread(target=self._alive, daemon=True).start()

    def _alive(self):
        while not self.stop:
            self.udp.sendto(b"Active", (self.pair.backup_addr, 40750))
            time.sleep(0.1)

    def serve(self, case):
        """One session with the backup: the code, then what `case` sends."""
        while not self.stop:
            try:
                c, _ = self.listener.accept()
                break
            except socket.timeout:
                continue
        c.settimeout(5)
        try:
            c.sendall(frame(b"M", b"R"))
            assert read_exact(c, 4) == b"{S1}"
            kind, payload = case
            if kind == "code":
                c.sendall(info_block(self.image, len(self.image) + 100) + frame(b"M", b"R"))
                assert read_exact(c, 4) == b"{S2}"
                c.sendall(self.image)  # 100 bytes short of the size announced
                time.sleep(2.5)
                return
            c.sendall(info_block(self.image) + frame(b"M", b"R"))
            req = read_exact(c, 4)
            if req == b"{S2}":
                c.sendall(self.image + frame(b"M", b"R"))
                req = read_exact(c, 4)
            while req != b"{SR}":  # the backup loads the application
                c.sendall(frame(b"M", b"R"))
                req = read_exact(c, 4)
            c.sendall(frame(b"M", b"D") + payload)
            try:
                while c.recv(4096):
                    pass
            except OSError:
                pass
        finally:
            c.close()

    def close(self):
        self.stop = True
        self.listener.close()
        self.udp.close()


class HostileMainTest(unittest.TestCase):
    def test_hostile_records_are_refused(self):
        pair = Pair(self.id())
        self.addCleanup(pair.close)
        image = build_image(pair.tmp)
        hostile = HostileMain(pair, image)
        self.addCleanup(hostile.close)
        backup = pair.backup
        backup.start()
        cases = [
            ("table piece past its table", ("data", piece(8, 0x7FFFFFF0, b"\x01\x02") + END),
             "table piece outside its table"),
            ("table piece longer than 1440", ("data", piece(6, 0, bytes(1441)) + END),
             "table piece outside its table"),
            ("piece of a table not exchanged", ("data", piece(17, 0, b"\x01\x02\x03\x04") + END),
             "table piece outside its table"),
            ("folder with ..", ("data", file_start(b"\\System_Disk\\Orvane\\..\\..\\..", b"evil.txt")
                                + b"\xfb\x04\x00evil\xfa" + END), "file name refused"),
            ("name with ..", ("data", file_start(b"\\System_Disk\\Orvane", b"..\\..\\evil.txt")
                              + b"\xfb\x04\x00evil\xfa" + END), "file name refused"),
            ("name too long", ("data", file_start(b"\\System_Disk\\Orvane", b"e" * 255)
                               + b"\xfb\x04\x00evil\xfa" + END), "file name refused"),
            ("truncated code", ("code", None), "C> ERROR: App code from master incomplete"),
        ]
        for name, case, line in cases:
            with self.subTest(name):
                backup.seen = []
                hostile.serve(case)
                backup.expect(line, timeout=10)
                self.assertIsNone(backup.proc.poll(), "the backup ended")
        # The first session saved the whole code; the truncated one saved
        # nothing over it.
        self.assertEqual(backup.code(), image)
        for top, _, files in os.walk(pair.tmp):
            for f in files:
                self.assertNotIn("evil", f, os.path.join(top, f))
                self.assertFalse(f.startswith("eeeee"), os.path.join(top, f))
        self.assertFalse(backup.has_seen("ACTIVE MODE"))


if __name__ == "__main__":
    unittest.main()
