"""The module simulator on a pseudo-terminal: a socat pty pair, z9slotsim on
one end as a 9105 with raw readings, commands written on the other end get
replies of their formats' exact lengths, and z9slotsim prints the traffic."""
import os
import subprocess
import tempfile
import time
import unittest

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")


class SlotSimPtyTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="z9slotsim-")
        self.a = os.path.join(self.tmp, "a")
        self.b = os.path.join(self.tmp, "b")
        self.socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=%s" % self.a,
                                       "pty,raw,echo=0,link=%s" % self.b])
        self.addCleanup(self.socat.kill)
        deadline = time.time() + 5
        while not (os.path.exists(self.a) and os.path.exists(self.b)) and time.time() < deadline:
            time.sleep(0.02)
        self.sim = subprocess.Popen([os.path.join(BIN_DIR, "z9slotsim"), self.a, "9105",
                                     "raw0=16384", "raw7=-1"],
                                    stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.sim.kill)
        self.fd = os.open(self.b, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, self.fd)

    def ask(self, command, length):
        os.write(self.fd, command.encode())
        got = b""
        deadline = time.time() + 5
        while len(got) < length and time.time() < deadline:
            got += os.read(self.fd, length - len(got))
        return got.decode()

    def test_replies_and_traffic(self):
        time.sleep(0.2)  # the simulator has the device open
        self.assertEqual(self.ask("$00M\r", 9), "!009105A\r")
        self.assertEqual(self.ask("$002\r", 10), "!00000600\r")
        self.assertEqual(self.ask("%000008" "0A02\r", 4), "!00\r")
        self.assertEqual(self.ask("$002\r", 10), "!00080A02\r")
        reply = self.ask("#00\r", 34)
        self.assertEqual(len(reply), 34)
        self.assertTrue(reply.startswith(">4000"))
        self.assertTrue(reply.endswith("FFFF\r"))
        self.assertEqual(self.ask("@00Q\r", 4), "?00\r")
        self.sim.terminate()
        out = self.sim.communicate(timeout=5)[0]
        self.assertIn("> $00M\\r", out)
        self.assertIn("< !009105A\\r", out)


if __name__ == "__main__":
    unittest.main()
