"""Process tests of the runtime shell on the real binary: start-up lines,
single instance, signals, options."""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from runtimeproc import BIN, Runtime  # noqa: E402

VERSION = "HM-k7k3 driver Version 1.03, Apr.26,2016 build 23"


class RuntimeShellTest(unittest.TestCase):
    def runtime(self, **kw):
        r = Runtime(self.id(), **kw)
        self.addCleanup(r.cleanup)
        return r

    def test_starts_prints_its_lines_and_ends_on_sigterm_with_0(self):
        r = self.runtime().start("/wait")
        r.expect(VERSION)
        r.wait_status(VERSION)
        r.wait_status("Elapsed time : 0.00:00:00")
        self.assertEqual(r.stop(), 0)

    def test_sigint_ends_with_0_too(self):
        r = self.runtime().start("/wait")
        r.expect(VERSION)
        r.signal(signal.SIGINT)
        self.assertEqual(r.proc.wait(timeout=20), 0)

    def test_question_mark_ends_at_once(self):
        for arg in ("?", "/?"):
            root = self.runtime().root
            done = subprocess.run([BIN, "--root", root, "/port=15101", arg], timeout=10,
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0)
            self.assertIn("usage: z9runtime", done.stdout)
            # Nothing was initialised: no lock, no status file.
            self.assertFalse(os.path.exists(os.path.join(root, "host", "status.txt")))

    def test_second_instance_exits_0_and_the_first_shows_its_lines(self):
        first = self.runtime().start("/wait")
        first.expect(VERSION)
        started = time.monotonic()
        second = subprocess.run([BIN, "--root", first.root, "--bind", first.addr, "/port=15100"],
                                timeout=10, capture_output=True, text=True)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(second.returncode, 0)
        self.assertIn("z9runtime: info: a runtime already runs", second.stderr)
        first.expect(VERSION)  # shown again on the tray double-click
        self.assertEqual(first.stop(), 0)

    def test_the_dial_up_library_is_told_the_model_at_start(self):
        lib = os.path.join(os.environ.get("Z9_LIB_DIR", "build/rel/lib"), "libz9test_dialup.so")
        r = self.runtime()
        shutil.copy(lib, os.path.join(r.root, "DIAL_UP_ORVANE.DLL"))  # any letter case
        record = os.path.join(r.root, "record.txt")
        os.environ["Z9_DIALUP_RECORD"] = record
        try:
            r.start("/wait")
        finally:
            del os.environ["Z9_DIALUP_RECORD"]
        r.expect(VERSION)
        with open(record) as f:
            self.assertEqual(f.read(), "3 1 3\n")
        self.assertEqual(r.stop(), 0)

    def test_sigusr2_shows_the_lines_again(self):
        r = self.runtime().start("/wait")
        r.expect(VERSION)
        r.signal(signal.SIGUSR2)
        r.expect(VERSION)
        self.assertEqual(r.stop(), 0)

    def test_sigusr1_ends_the_main_loop_and_the_process_stays(self):
        r = self.runtime().start("/wait")
        r.expect(VERSION)
        r.signal(signal.SIGUSR1)
        time.sleep(0.5)
        self.assertIsNone(r.proc.poll())
        # The elapsed line keeps being formatted; End Driver still ends it.
        self.assertEqual(r.stop(), 0)

    def test_port_zero_and_port_abc_say_no_listener_will_open(self):
        for arg in ("/port=0", "/port=abc"):
            r = self.runtime()
            r.start("/wait", arg)
            r.expect("opens no TCP listener")
            self.assertEqual(r.stop(), 0)
            r.cleanup()

    def test_port_above_65535_is_cut_and_said(self):
        r = self.runtime().start("/wait", "/port=70000")
        r.expect("using TCP port 4464")
        self.assertEqual(r.stop(), 0)

    @unittest.skipUnless(os.getuid() == 0, "needs root to run the runtime as another user")
    def test_port_502_without_the_right_prints_one_line_and_runs_on(self):
        r = self.runtime()
        os.chmod(r.root, 0o777)
        os.makedirs(os.path.join(r.root, "host"), exist_ok=True)
        os.chmod(os.path.join(r.root, "host"), 0o777)

        def as_nobody():
            os.setgid(65534)
            os.setuid(65534)

        r.start("/wait", "/port=502", preexec=as_nobody)
        line = r.expect("port 502 needs the right")
        # The ways out, ready to paste: another port, or the capability for
        # this very program file.
        self.assertIn("(/port=1502)", line)
        self.assertIn("(setcap cap_net_bind_service=+ep \"%s\")" % os.path.realpath(BIN), line)
        r.wait_status("Elapsed time")  # and runs on
        self.assertIsNone(r.proc.poll())
        self.assertEqual(r.stop(), 0)
        self.assertEqual(sum("502" in line for line in r.seen), 1, r.seen)


if __name__ == "__main__":
    unittest.main()
