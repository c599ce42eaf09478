"""What z9wb shows for the runtime's answers: every refusal with its meaning,
against a real runtime on its own loopback address; and the progress of a
long transfer, shown on a terminal only."""
import os
import pty
import select
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
Z9WB = os.path.join(BIN_DIR, "z9wb")
SAMPLE = os.path.join(BIN_DIR, "..", "samples", "counter.cod")
PORT = 15240


class Z9wbAnswersTest(unittest.TestCase):
    def setUp(self):
        self.rt = Runtime(self.id(), port=PORT)
        self.addCleanup(self.rt.cleanup)
        self.rt.start("/wait")
        self.tmp = tempfile.mkdtemp(prefix="z9wb-answers-")
        self.assertEqual(self.wb("--wait", "30", "check").returncode, 0)

    def wb(self, *args, stderr=subprocess.PIPE):
        return subprocess.run([Z9WB, "--host", self.rt.addr, "--port", str(PORT)] +
                              [str(a) for a in args], stdout=subprocess.PIPE, stderr=stderr,
                              text=True, timeout=60)

    def expect_lines(self, cases):
        for args, line, code in cases:
            done = self.wb(*args)
            self.assertEqual((done.stdout.strip(), done.returncode), (line, code), args)
            self.assertEqual(done.stderr, "", args)  # an answer is no failure of the client

    def file(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_refusals_without_an_application(self):
        no_app = "no application is loaded"
        self.expect_lines([
            (["stop"], "stop: refused, 1: no application runs", 1),
            (["start"], "start: refused, 1: an application runs already (stop it first) or "
                        "none is stored", 1),
            (["hotstart"], "hotstart: refused, 1: an application runs already (stop it first) "
                           "or no hot-restart image is stored", 1),
            (["change"], "change: refused, 1: no application runs, or no update file fits", 1),
            (["download", self.file("junk.cod", b"not a code image" * 8)],
             "download: refused, 80: the code image is invalid", 1),
            (["start"], "start: refused, 80: the code image is invalid", 1),
            (["read", "dint", 1], "read: " + no_app, 1),
            (["write", "dint", 1, 5], "write: %s (69)" % no_app, 1),
            (["lock", "int", 2], "lock: %s (69)" % no_app, 1),
            (["unlockall"], "unlockall: %s (69)" % no_app, 1),
            (["run"], "run: %s (69)" % no_app, 1),
            (["break", -1, 1], "break: %s (69)" % no_app, 1),
            (["raw", 8, 0, 4], "raw: %s (69)" % no_app, 1),
            (["subscribe", "dint", 1, 1], "subscribe: " + no_app, 1),
            (["getupl", os.path.join(self.tmp, "back")], "getupl: no upload file stored (5)", 1),
            (["check"], "check: the runtime speaks this protocol", 0),
        ])

    def test_refusals_with_an_application(self):
        self.expect_lines([
            (["download", SAMPLE, 1000, "counter"],
             "download: code file stored, the application runs", 0),
            (["download", SAMPLE], "download: refused, 1: an application runs (stop it first), "
                                   "or the image was refused", 1),
            (["start"], "start: refused, 1: an application runs already (stop it first) or "
                        "none is stored", 1),
            (["read", "dint", 9999], "read: no variable DINT 9999 in this application", 1),
            (["write", "dint", 9999, 1], "write: no variable DINT 9999 in this application", 1),
            (["lock", "string", 4000], "lock: no variable STRING 4000 in this application", 1),
            (["unlock", "32", 9999], "unlock: no variable 32-bit 9999 in this application", 1),
            (["subscribe", "dint", 9999, 1], "subscribe: no variable DINT 9999 in this "
                                             "application", 1),
            (["subscribe", "dint", 1, 40], "subscribe: refused: slot 40 holds no event client, "
                                           "the variable is subscribed there already, or the "
                                           "subscription table is full", 1),
            (["raw", 8, 0, 1001], "raw: the source is no table, the range does not lie within "
                                  "it, or the length is above 1000 (6)", 1),
            (["update", self.file("junk.upd", b"\x00" * 64)],
             "update: update file stored (change switches to it)", 0),
            (["change"], "change: refused, 43: the code image fails its signature test", 1),
            (["write", "dint", 1, 5], "", 0),
            (["stop"], "stop: the application is stopped", 0),
            (["hotstart"], "hotstart: the application runs on from its last stop", 0),
            (["stop"], "stop: the application is stopped", 0),
            (["start", "--stopped"], "start: the application is loaded and stays stopped", 0),
        ])
        self.assertIn("state: 0x8400 stopped\n", self.wb("status").stdout)

    def test_local_files_that_cannot_be_read_or_written_are_named_with_the_reason(self):
        missing = os.path.join(self.tmp, "missing.cod")
        cases = [
            (["download", missing], "cannot read %s: No such file or directory" % missing),
            (["download", self.tmp], "cannot read %s: Is a directory" % self.tmp),
            (["putupl", self.tmp], "cannot read %s: Is a directory" % self.tmp),
        ]
        for args, text in cases:
            done = self.wb(*args)
            self.assertEqual((done.returncode, done.stdout), (1, ""), args)
            self.assertEqual(done.stderr, "z9wb: %s\n" % text, args)
        self.assertEqual(self.wb("putupl", self.file("p.zip", b"abc")).returncode, 0)
        done = self.wb("getupl", self.tmp)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "z9wb: cannot write %s: Is a directory\n" % self.tmp)

    def test_progress_shows_on_a_terminal_only(self):
        data = bytes(range(256)) * 200
        path = self.file("project.zip", data)
        back = os.path.join(self.tmp, "back.zip")
        # Not a terminal: the answer alone.
        quiet = self.wb("putupl", path, 500)
        self.assertEqual(quiet.returncode, 0, quiet.stderr)
        self.assertEqual(quiet.stderr, "")
        self.assertRegex(quiet.stdout, r"^putupl: 51200 bytes, checksum [0-9a-f]{8}\n$")
        # A terminal: the progress ends with its final line, then the answer on stdout.
        for args, what in ((["putupl", path, 500], "putupl"), (["getupl", back], "getupl"),
                           (["download", SAMPLE, 100, "counter"], "download")):
            main, side = pty.openpty()
            try:
                done = self.wb(*args, stderr=side)
            finally:
                os.close(side)
            shown = b""
            while select.select([main], [], [], 5)[0]:
                try:
                    chunk = os.read(main, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            os.close(main)
            self.assertEqual(done.returncode, 0, (args, done.stdout))
            final = shown.decode().replace("\x1b[K", "").split("\r")
            final = [part for part in final if part.strip()][-1].strip()
            size = os.path.getsize(SAMPLE) if what == "download" else len(data)
            self.assertRegex(final, r"^%s: %d bytes in \d+\.\d s" % (what, size), shown)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), data)


if __name__ == "__main__":
    unittest.main()
