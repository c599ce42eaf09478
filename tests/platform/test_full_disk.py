"""The runtime on a data root whose disk fills up: a small tmpfs mounted by
the test in a mount namespace of its own (skipped, with a message, where the
test may not make one), so that no mount outlives the test even when it is
killed. The runtime keeps serving, never dies of a fault, reports each stored
file it cannot write once with the file and the reason (status file,
application file, code file, upload file, schedule upload), keeps its old
code file and stored schedule and answers failure when a download or an
upload finds no room, ends with exit
code 1 and a line when a stop finds no room for the hot-restart image,
refuses to start, with a line naming the file, on a battery memory or EEPROM
that cannot be reserved (missing or shorter than its size) or a registry that
cannot be written, and runs on with
the HMI registers in the process when the shared-memory file system is
full."""
import ctypes
import errno
import json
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
sys.path.insert(0, os.path.join(HERE, "..", "addons"))
from runtimeproc import Runtime  # noqa: E402
import test_schedule_runtime as sched  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
Z9WB = os.path.join(BIN_DIR, "z9wb")
Z9IMG = os.path.join(BIN_DIR, "z9img")
PORT = 15380

# Every cycle appends a line to an application file; the count shows that the
# cycle runs on.
SOURCE = """
app "FULL"
cycletime 50000
var name : STRING(80)
var text : STRING(80)
var h : DINT
var b : BOOL
var count : DINT = 0
var one : DINT = 1
program main
        ADD_DINT count, count, one
        LDI_STRING name, "/applog.txt"
        LDI_STRING text, "one more line of the application's log"
        CALL_SF 174, [h, name]
        CALL_SF 75, [b, h, text]
        CALL_SF 76, [b, h]
        RET
END_PROGRAM
"""

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MNT_DETACH = 2
LIBC = ctypes.CDLL(None, use_errno=True)


def libc_call(fn, *args):
    if fn(*args) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


def own_mount_namespace():
    """Moves this process into a mount namespace of its own, whose mounts
    vanish with the last process in it and never reach the host's: None, or
    why it could not. Not root, it first becomes root of a user namespace of
    its own (where the kernel allows that)."""
    try:
        if os.geteuid() == 0:
            libc_call(LIBC.unshare, CLONE_NEWNS)
        else:
            uid, gid = os.geteuid(), os.getegid()
            libc_call(LIBC.unshare, CLONE_NEWUSER | CLONE_NEWNS)
            for name, text in (("setgroups", "deny"), ("uid_map", "0 %d 1" % uid),
                               ("gid_map", "0 %d 1" % gid)):
                with open("/proc/self/" + name, "w") as f:
                    f.write(text)
        libc_call(LIBC.mount, None, b"/", None, MS_REC | MS_PRIVATE, None)
    except OSError as e:
        return "cannot make a mount namespace of its own: %s" % e
    return None


NAMESPACE_PROBLEM = None
PR_SET_PDEATHSIG = 1


def die_with_test():
    """A runtime ends with the test, so that the namespace (and its mounts)
    ends with them even when the test is killed."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def setUpModule():
    global NAMESPACE_PROBLEM
    NAMESPACE_PROBLEM = own_mount_namespace()


def mount_small(case, path, size):
    """A tmpfs of `size` at path, unmounted again at the test's end."""
    if NAMESPACE_PROBLEM:
        case.skipTest(NAMESPACE_PROBLEM)
    try:
        libc_call(LIBC.mount, b"tmpfs", path.encode(), b"tmpfs", 0, ("size=%s" % size).encode())
    except OSError as e:
        case.skipTest("cannot mount a small file system here: %s" % e)
    case.addCleanup(LIBC.umount2, path.encode(), MNT_DETACH)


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
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)


def unfill(path):
    for n in (0, 1):
        try:
            os.remove("%s.%d" % (path, n))
        except FileNotFoundError:
            pass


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
        self.addCleanup(os.rmdir, self.mount)
        mount_small(self, self.mount, "4m")
        self.root = os.path.join(self.mount, "root")
        self.filler = os.path.join(self.root, "filler")
        self.code = os.path.join(self.root, "System_Disk", "Orvane", "z9.cod")
        os.makedirs(os.path.dirname(self.code))
        src = os.path.join(self.mount, "full.z9s")
        with open(src, "w") as f:
            f.write(SOURCE)
        subprocess.run([Z9IMG, src, "-o", self.code], check=True, timeout=30)
        os.remove(src)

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

    def read_count(self, rt):
        done = self.wb(rt, "read", "dint", 2)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return int(done.stdout.split()[-1])

    def cycles_go_on(self, rt):
        first = self.read_count(rt)
        for _ in range(200):
            if self.read_count(rt) != first:
                return
            time.sleep(0.05)
        self.fail("the cycle count stays at %d" % first)

    def test_a_full_disk_crashes_nothing_and_keeps_the_code_file(self):
        rt = Runtime(self.id(), root=self.root, port=PORT)
        self.addCleanup(rt.cleanup)
        rt.start(preexec=die_with_test)
        rt.connect(wait=10, timeout=1).close()
        with open(self.code, "rb") as f:
            old = f.read()
        # Room given back before the second download, which fills it.
        reserve = os.path.join(self.root, "reserve")
        with open(reserve, "wb") as f:
            f.write(b"\1" * 300000)
        fill(self.filler)
        # Cycles, retain saves, application file lines and status lines on the
        # full disk.
        # (The two files' failures come in either order.)
        for name in ("status.txt", "applog.txt"):
            if not failures(rt.seen, name):
                rt.expect(name, timeout=10)
        lines = collect(rt, 2.5)
        self.assertIsNone(rt.proc.poll(), "the runtime is still running")
        self.assertEqual(self.wb(rt, "status").returncode, 0, "and serving")
        for name in ("status.txt", "applog.txt"):
            said = failures(lines, name)
            self.assertEqual(len(said), 1, "%s's failure reported once: %r" % (name, lines))
            self.assertIn("No space left", said[0])
        self.cycles_go_on(rt)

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

        # An upload file that finds no room: answered failure and reported.
        done = self.wb(rt, "putupl", big)
        self.assertNotEqual(done.returncode, 0, "the upload answered failure")
        self.assertTrue(failures(collect(rt, 1), "z9.upl"), "the upload file's failure reported")
        self.assertEqual(self.wb(rt, "status").returncode, 0, "still serving")

        rt.signal(signal.SIGTERM)
        code = rt.proc.wait(timeout=20)
        self.assertGreaterEqual(code, 0, "ended by its own exit, not by a signal (%d)" % code)

    def test_a_stop_without_room_for_the_hot_image_says_so_and_ends_with_1(self):
        rt = Runtime(self.id(), root=self.root, port=PORT)
        self.addCleanup(rt.cleanup)
        rt.start(preexec=die_with_test)
        rt.connect(wait=10, timeout=1).close()
        fill(self.filler)
        rt.signal(signal.SIGTERM)
        code = rt.proc.wait(timeout=20)
        lines = collect(rt, 5)
        self.assertEqual(code, 1, "%r" % lines)
        self.assertTrue(failures(lines, "z9.hot"), "the hot image's failure reported: %r" % lines)
        self.assertTrue([l for l in lines if "without a hot-restart image" in l], "%r" % lines)

    def schedule_upload(self, rt, path):
        done = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "addons", "schedtool.py"),
                               "--host", rt.addr, "--key", str(sched.KEY), "--op", "upload", "--file", path],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return json.loads(done.stdout)

    def test_a_schedule_upload_without_room_is_refused_and_the_stored_one_kept(self):
        src = os.path.join(self.mount, "sched.z9s")
        with open(src, "w") as f:
            f.write(sched.SOURCE)
        subprocess.run([Z9IMG, src, "-o", self.code], check=True, timeout=30)
        os.remove(src)
        rt = Runtime(self.id(), root=self.root, port=PORT)
        self.addCleanup(rt.cleanup)
        rt.start(preexec=die_with_test)
        rt.wait_status("Project: SCHED", timeout=10)
        upload = os.path.join(self.mount, "upload.txt")
        stored = os.path.join(os.path.dirname(self.code), "schedule_in_neb.txt")
        with open(upload, "wb") as f:
            f.write(b"the first schedule\r\n")
        for _ in range(100):  # the server listens from the first cycle on
            if self.schedule_upload(rt, upload).get("ack_ok"):
                break
            time.sleep(0.1)
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), b"the first schedule\r\n")
        # Smaller than a stream's buffer: all of it reaches the disk only at
        # the close of the upload file.
        with open(upload, "wb") as f:
            f.write(b"the second schedule\r\n")
        fill(self.filler)
        result = self.schedule_upload(rt, upload)
        self.assertFalse(result.get("ack_ok"), "no acknowledgement: %r" % result)
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), b"the first schedule\r\n")
        self.assertTrue(failures(collect(rt, 1), "schedule_upload.txt"), "%r" % rt.seen)
        self.assertEqual(self.wb(rt, "status").returncode, 0, "still serving")

    def test_a_host_file_that_cannot_be_kept_refuses_the_start(self):
        def remove(path):
            os.remove(path)

        def shorten(path):
            os.truncate(path, os.path.getsize(path) // 2)

        cases = (("battery.bin", remove, "cannot reserve"), ("battery.bin", shorten, "cannot reserve"),
                 ("eeprom.bin", remove, "cannot reserve"), ("eeprom.bin", shorten, "cannot reserve"),
                 ("registry.txt", remove, "cannot write"))
        for name, change, said in cases:
            with self.subTest(file=name, change=change.__name__):
                first = Runtime(self.id(), root=self.root, port=PORT)
                self.addCleanup(first.cleanup)
                first.start(preexec=die_with_test)
                first.connect(wait=10, timeout=1).close()
                self.assertEqual(first.stop(), 0)
                change(os.path.join(self.root, "host", name))
                fill(self.filler)
                rt = Runtime(self.id(), root=self.root, port=PORT)
                self.addCleanup(rt.cleanup)
                rt.start(preexec=die_with_test)
                code = rt.proc.wait(timeout=20)
                self.assertIn(said, rt.expect(name, timeout=5))
                self.assertEqual(len([l for l in collect(rt, 1) if name in l]), 1,
                                 "said once: %r" % rt.seen)
                self.assertEqual(code, 1, "refused by its own exit: %r" % rt.seen)
                unfill(self.filler)

    def test_a_full_shared_memory_file_system_leaves_the_registers_in_the_process(self):
        mount_small(self, "/dev/shm", "1m")
        fill("/dev/shm/filler")
        rt = Runtime(self.id(), root=self.root, port=PORT)
        self.addCleanup(rt.cleanup)
        rt.start(preexec=die_with_test)
        self.assertIn("cannot reserve", rt.expect("shared memory", timeout=10))
        rt.connect(wait=10, timeout=1).close()
        self.cycles_go_on(rt)
        self.assertEqual(rt.stop(), 0, "%r" % rt.seen)


if __name__ == "__main__":
    unittest.main()
