"""Process tests of what the runtime tells its user: host options, the
start-up report and readiness line, READY=1 to NOTIFY_SOCKET, SIGHUP, and
status lines printed only on a change."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from runtimeproc import BIN, Runtime, hmi_segment  # noqa: E402

SAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "samples")


class HostOptionsTest(unittest.TestCase):
    def run_bin(self, *args):
        return subprocess.run([BIN] + list(args), timeout=10, capture_output=True, text=True)

    def test_help_and_version_print_and_touch_no_data_root(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "never")
            for args, text in ((["--help"], "usage: z9runtime"), (["-h"], "usage: z9runtime"),
                               (["--version"], "z9runtime 1.03")):
                done = self.run_bin("--root", root, *args)
                self.assertEqual(done.returncode, 0, args)
                self.assertIn(text, done.stdout, args)
                self.assertFalse(os.path.exists(root), args)

    def test_bad_host_options_are_refused_with_usage_and_exit_2(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "never")
            cases = [
                (["--root", root, "--frobnicate"], "unknown option \"--frobnicate\""),
                (["--root", root, "--bind"], "--bind needs a value"),
                (["--root"], "--root needs a value"),
                (["--root", ""], "--root needs a value"),
                (["--root", root, "--bind="], "--bind needs a value"),
                (["--root", root, "--bind", "localhost"], "--bind \"localhost\" is not an IPv4 address"),
            ]
            for args, text in cases:
                done = self.run_bin(*args)
                self.assertEqual(done.returncode, 2, args)
                self.assertIn("z9runtime: error: " + text, done.stderr, args)
                self.assertIn("usage: z9runtime", done.stderr, args)
                self.assertFalse(os.path.exists(root), args)

    def test_runtime_options_it_does_not_know_are_still_ignored(self):
        r = Runtime(self.id())
        self.addCleanup(r.cleanup)
        r.start("/wait", "/nonsense", "plain")
        r.expect("ready:")
        self.assertEqual(r.stop(), 0)


class StartupReportTest(unittest.TestCase):
    def runtime(self, **kw):
        r = Runtime(self.id(), **kw)
        self.addCleanup(r.cleanup)
        return r

    def store_code(self, r, data):
        folder = os.path.join(r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "z9.cod"), "wb") as f:
            f.write(data)

    def store_sample(self, r):
        """Stores the sample counter application, assembled, as the code file."""
        folder = os.path.join(r.root, "System_Disk", "Orvane")
        os.makedirs(folder, exist_ok=True)
        subprocess.run([os.path.join(os.path.dirname(BIN), "z9img"), os.path.join(SAMPLES, "counter.z9s"),
                        "-o", os.path.join(folder, "z9.cod")], check=True, timeout=30)

    def test_readiness_line_names_every_listener(self):
        r = self.runtime().start("/wait")
        line = r.expect("ready:")
        self.assertIn("z9runtime: info: ready:", line)
        self.assertIn("workbench and Modbus TCP on tcp %s:%d" % (r.addr, r.port), line)
        self.assertIn("events on tcp %s:9000" % r.addr, line)
        self.assertIn("discovery on udp %s:11173" % r.addr, line)
        r.connect(wait=1.0).close()  # listening by the time it says so
        self.assertEqual(r.stop(), 0)

    def test_ready_is_sent_to_the_notify_socket(self):
        tmp = tempfile.mkdtemp(prefix="z9notify-")
        path = os.path.join(tmp, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(path)
        sock.settimeout(20)
        r = self.runtime()
        os.environ["NOTIFY_SOCKET"] = path
        try:
            r.start("/wait")
        finally:
            del os.environ["NOTIFY_SOCKET"]
        self.assertEqual(sock.recv(64), b"READY=1")
        r.connect(wait=1.0).close()
        self.assertEqual(r.stop(), 0)
        os.unlink(path)
        os.rmdir(tmp)

    def test_a_listener_address_in_use_is_said_with_the_reason(self):
        r = self.runtime()
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind((r.addr, r.port))
        taken.listen(1)
        r.start("/wait")
        line = r.expect("workbench and Modbus TCP: cannot open")
        self.assertIn("z9runtime: error:", line)
        self.assertIn("%s:%d" % (r.addr, r.port), line)
        self.assertIn("address is in use", line)
        ready = r.expect("ready:")
        self.assertNotIn("workbench", ready)
        self.assertEqual(r.stop(), 0)

    def test_a_refused_code_file_is_said_with_its_code_and_meaning(self):
        r = self.runtime()
        self.store_code(r, b"\x01\x02\x03 not a code image " * 8)
        r.start()
        line = r.expect("code file refused:")
        self.assertIn("z9runtime: error:", line)
        # The code, its meaning and the part of the image that failed.
        self.assertRegex(line, r"refused: 80, the code image is invalid \(the .+\)$")
        r.expect("ready:")
        self.assertEqual(r.stop(), 0)
        self.assertEqual(sum("refused" in l for l in r.seen), 1, r.seen)

    def test_a_serial_port_that_does_not_open_is_said_with_the_reason(self):
        r = self.runtime()
        os.makedirs(os.path.join(r.root, "dev"), exist_ok=True)
        with open(os.path.join(r.root, "dev", "COM8"), "w") as f:
            f.write("a plain file")
        cases = [
            ("/COM7:115200,N,8,1", "\"%s\": No such file or directory" % os.path.join(r.root, "dev", "COM7")),
            ("/COM8:115200,N,8,1", "\"%s\" is not a serial device" % os.path.join(r.root, "dev", "COM8")),
            ("/COM7:1234,N,8,1", "not a port setting"),
        ]
        for option, why in cases:
            run = self.runtime(root=r.root).start("/wait", option)
            line = run.expect("workbench serial port")
            self.assertIn("z9runtime: error: workbench serial port \"%s\": cannot open: %s" %
                          (option[1:], why), line)
            run.expect("ready:")
            self.assertEqual(run.stop(), 0)
            self.assertEqual(sum("serial port" in l for l in run.seen), 1, run.seen)

    def test_no_code_file_is_said_as_such(self):
        r = self.runtime().start()
        r.expect("no code file stored")
        self.assertEqual(r.stop(), 0)

    def test_hot_start_without_image_is_said(self):
        r = self.runtime()
        self.store_code(r, b"\x00" * 64)
        r.start("/hot")
        r.expect("hot restart refused: no hot-restart image")
        self.assertEqual(r.stop(), 0)

    def test_a_damaged_hot_restart_image_is_said_with_the_reason(self):
        r = self.runtime()
        self.store_sample(r)
        with open(os.path.join(r.root, "z9.hot"), "wb") as f:
            f.write(b"\x5a" * 4096)
        r.start("/hot")
        line = r.expect("refused")
        self.assertIn("z9runtime: error: hot restart image or code file refused: 1 (the hot-restart "
                      "image is damaged or does not fit the code file", line)
        r.expect("ready:")
        self.assertEqual(r.stop(), 0)

    def test_sighup_stops_in_order_with_0(self):
        r = self.runtime().start("/wait")
        r.expect("ready:")
        r.signal(signal.SIGHUP)
        self.assertEqual(r.proc.wait(timeout=20), 0)

    def test_an_orderly_end_unlinks_the_hmi_segment(self):
        r = self.runtime()
        name = "ux%08x" % (abs(hash(r.root)) & 0xFFFFFFFF)
        os.makedirs(os.path.join(r.root, "host"), exist_ok=True)
        with open(os.path.join(r.root, "host", "settings.txt"), "w") as f:
            f.write("hmi_instance = %s\n" % name)
        segment = "/dev/shm/z9hmi-" + name
        self.addCleanup(lambda: os.path.exists(segment) and os.unlink(segment))
        r.start("/wait")
        r.expect("ready:")
        self.assertTrue(os.path.exists(segment))
        self.assertEqual(r.stop(), 0)
        self.assertFalse(os.path.exists(segment))

    def test_a_killed_runtime_leaves_no_hmi_segment_after_its_cleanup(self):
        # Without hmi_instance the segment is named after the root; the
        # helper finds it by the same rule, so killed runtimes leave none.
        r = self.runtime()
        segment = hmi_segment(r.root)
        r.start("/wait")
        r.expect("ready:")
        self.assertTrue(os.path.exists(segment), segment)
        r.proc.kill()
        r.proc.wait(timeout=10)
        self.assertTrue(os.path.exists(segment), "a killed runtime cannot unlink it")
        r.cleanup()
        self.assertFalse(os.path.exists(segment))

    def test_the_elapsed_line_is_not_printed_every_second(self):
        r = self.runtime()
        self.store_sample(r)
        r.start()
        r.expect("ready:")
        r.wait_status("Elapsed time : 0.00:00:02", timeout=20)
        r.signal(signal.SIGUSR2)  # all lines printed again, the elapsed one too
        r.expect("Elapsed time : 0.00:00:0")
        self.assertEqual(r.stop(), 0)
        elapsed = [l for l in r.seen if l.startswith("Elapsed time")]
        self.assertLessEqual(len(elapsed), 3, r.seen)


if __name__ == "__main__":
    unittest.main()
