"""The runtime on a data root whose disk fills up: a small tmpfs mounted by
the test (skipped, with a message, where the test may not mount one). The
runtime keeps serving, never dies of a fault, reports each stored file it
cannot write once with the file and the reason, keeps its old code file and
answers failure when a download finds no room, ends with exit code 1 and a
line when a stop finds no room for the hot-restart image, and refuses to
start, with a line naming the file, on a battery memory that cannot be
reserved."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
SOURCE_DIR = os.environ.get("Z9_SOURCE_DIR", ".")
Z9WB = os.path.join(BIN_DIR, "z9wb")
Z9IMG = os.path.join(BIN_DIR, "z9img")
PORT = 15380


def fill(path):
    """Writes files until the disk is full (big pieces, then single bytes)."""
    for n, size in ((0, 65536), (1, 1)):
        try:
            fd = os.open("%s.%d" % (path, n), os.O_WRONLY | os.O_CREAT, 0o644)
        except OSError:
            return
        try:
            while os.write(fd, b"\0" * size) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)


def collect(rt, seconds):
    """The output lines the runtime prints within `seconds` (all of them when it ends)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            line = rt.lines.get(timeout=max(0.01, end - time.monotonic()))
        except Exception:
            break
        if line is None:
            break
        rt.seen.append(line)
    return rt.seen


def failures(lines, name):
    return [l for l in lines if "cannot write" in l and name in l]


class FullDiskTest(unittest.TestCase):
    def setUp(self):
        self.mount = tempfile.mkdtemp(prefix="z9full-")
        self.addCleanup(shutil.rmtree, self.mount, True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.mount],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a small file system here: %s" % done.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount])
        self.root = os.path.join(self.mount, "root")
        self.code = os.path.join(self.root, "System_Disk", "Orvane", "z9.cod")
        os.makedirs(os.path.dirname(self.code))
        subprocess.run([Z9IMG, os.path.join(SOURCE_DIR, "samples", "counter.z9s"), "-o", self.code],
                       check=True, timeout=30)

    def wb(self, rt, *args):
        return subprocess.run([Z9WB, "--host", rt.addr, "--port", str(PORT)] + [str(a) for a in args],
                              capture_output=True, text=True, timeout=60)

    def expect_refused(self, rt, image, old):
        """A download of image is answered with failure (an answer, not the
        client giving up waiting), and the stored code file is kept whole."""
        done = self.wb(rt, "--timeout", 30000, "download", image)
        self.assertNotEqual(done.returncode, 0, "the download answered failure")
        # The client prints the runtime's answer on stdout, its own failures
        # (no answer in time) on stderr.
        self.assertTrue(done.stdout.startswith("download: "), "an answer: %r %r" % (done.stdout, done.stderr))
        self.assertEqual(done.stderr, "")
        with open(self.code, "rb") as f:
            self.assertEqual(f.read(), old)

    def test_a_full_disk_crashes_nothing_and_keeps_the_code_file(self):
        rt = Runtime(self.id(), root=self.root, port=PORT)
        self.addCleanup(rt.cleanup)
        rt.start()
        rt.connect(wait=10, timeout=1).close()
        with open(self.code, "rb") as f:
            old = f.read()
        # Room given back before the second download, which fills it.
        reserve = os.path.join(self.root, "reserve")
        with open(reserve, "wb") as f:
            f.write(b"\1" * 300000)
        fill(os.path.join(self.root, "filler"))
        # Cycles, retain saves and status lines on the full disk.
        rt.expect("status.txt", timeout=10)
        lines = collect(rt, 2.5)
        self.assertIsNone(rt.proc.poll(), "the runtime is still running")
        self.assertEqual(self.wb(rt, "status").returncode, 0, "and serving")
        status = failures(lines, "status.txt")
        self.assertEqual(len(status), 1, "the status file's failure reported once: %r" % lines)
        self.assertIn("No space left", status[0])

        # A download finds no room: refused, the stored code file kept whole.
        big = os.path.join(tempfile.mkdtemp(prefix="z9big-"), "big.cod")
        self.addCleanup(shutil.rmtree, os.path.dirname(big), True)
        shutil.copy(self.code, big)
        with open(big, "ab") as f:
            f.write(b"\0" * 200000)
        self.wb(rt, "stop")
        self.expect_refused(rt, big, old)
        # A download that fills the room left runs piece by piece until a write
        # fails, and is refused then.
        os.remove(reserve)
        with open(big, "ab") as f:
            f.write(b"\0" * 400000)
        self.expect_refused(rt, big, old)
        self.assertIsNone(rt.proc.poll())
        code_file = failures(collect(rt, 1), "z9.cod")
        self.assertEqual(len(code_file), 1, "the code file's failure reported once: %r" % code_file)
        self.assertIn("No space left", code_file[0])

        rt.signal(signal.SIGTERM)
        code = rt.proc.wait(timeout=20)
        self.assertGreaterEqual(code, 0, "ended by its own exit, not by a signal (%d)" % code)

    def test_a_stop_without_room_for_the_hot_image_says_so_and_ends_with_1(self):
        rt = Runtime(self.id(), root=self.root, port=PORT)
        self.addCleanup(rt.cleanup)
        rt.start()
        rt.connect(wait=10, timeout=1).close()
        fill(os.path.join(self.root, "filler"))
        rt.signal(signal.SIGTERM)
        code = rt.proc.wait(timeout=20)
        lines = collect(rt, 5)
        self.assertEqual(code, 1, "%r" % lines)
        self.assertTrue(failures(lines, "z9.hot"), "the hot image's failure reported: %r" % lines)
        self.assertTrue([l for l in lines if "without a hot-restart image" in l], "%r" % lines)

    def test_a_battery_memory_that_cannot_be_reserved_refuses_the_start(self):
        first = Runtime(self.id(), root=self.root, port=PORT)
        self.addCleanup(first.cleanup)
        first.start()
        first.connect(wait=10, timeout=1).close()
        first.stop()
        os.remove(os.path.join(self.root, "host", "battery.bin"))
        fill(os.path.join(self.root, "filler"))
        rt = Runtime(self.id(), root=self.root, port=PORT)
        self.addCleanup(rt.cleanup)
        rt.start()
        code = rt.proc.wait(timeout=20)
        self.assertIn("cannot reserve", rt.expect("battery.bin", timeout=5))
        self.assertEqual(code, 1)


if __name__ == "__main__":
    unittest.main()
