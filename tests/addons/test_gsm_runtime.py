"""The GSM blocks in the real runtime against the simulated modem on a socat
pty pair. The application opens the modem (its SIM asks for a PIN), sends
one message once the modem is ready, and sends every message it reads back
out: its text to 999 and its sender to 998. Every PDU the runtime sends is
decoded by an independent codec (python3-gammu) and by the simulator's own
decoder written from the PDU format; stored messages are encoded by gammu."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(__file__)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
import gsmsim  # noqa: E402
from runtimeproc import Runtime  # noqa: E402

BIN_DIR = os.environ.get("Z9_BIN_DIR", "build/rel/bin")

APP = r"""
app "GSMTEST"
cycletime 10000
var en : BOOL = 1
var port : DINT = 5
var pin : STRING(8)
var ready : BOOL
var csq : USINT
var status : INT
var sen : BOOL
var phone : STRING(32)
var text : STRING(200)
var cp : DINT = 0
var sst : INT
var ren : BOOL = 1
var rcp : DINT = 65001
var new : BOOL
var rphone : STRING(32)
var rtext : STRING(200)
var textto : STRING(8)
var phoneto : STRING(8)
var ucp : DINT = 65001
var est : INT
var pst : INT
class GSM_OPEN
class GSM_SEND_SMS
class GSM_READ_SMS
instance o GSM_OPEN
instance s GSM_SEND_SMS
instance e GSM_SEND_SMS
instance f GSM_SEND_SMS
instance r GSM_READ_SMS
program main
        LDI_STRING pin, "1234"
        LDI_STRING phone, "+4917012345"
        LDI_STRING text, "Tank 3 high: 87% @ 12:00 {ok} _$"
        LDI_STRING textto, "999"
        LDI_STRING phoneto, "998"
        CALL_FB o, [en, port, pin, ready, csq, status]
        MOV_BOOL sen, ready
        CALL_FB s, [sen, phone, text, cp, sst]
        CALL_FB r, [ren, rcp, new, rphone, rtext]
        CALL_FB e, [new, textto, rtext, ucp, est]
        CALL_FB f, [new, phoneto, rphone, cp, pst]
        RET
END_PROGRAM
"""

FIRST_TEXT = "Tank 3 high: 87% @ 12:00 {ok} _$"


def build_image(tmp):
    src = os.path.join(tmp, "gsm.z9s")
    with open(src, "w") as f:
        f.write(APP)
    out = os.path.join(tmp, "gsm.cod")
    subprocess.run([os.path.join(BIN_DIR, "z9img"), src, "-o", out], check=True)
    with open(out, "rb") as f:
        return f.read()


class GsmRuntimeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="z9gsm-")
        cls.image = build_image(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def boot(self, **knobs):
        """A runtime with the application stored and the simulator on COM5."""
        root = tempfile.mkdtemp(prefix="z9gsm-root-")
        self.addCleanup(shutil.rmtree, root, True)
        dev = os.path.join(root, "dev")
        os.makedirs(dev)
        link, peer = os.path.join(dev, "COM5"), os.path.join(dev, "gsmpeer")
        socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + link, "pty,raw,echo=0,link=" + peer],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(socat.wait)
        self.addCleanup(socat.kill)
        end = time.monotonic() + 10
        while not (os.path.exists(link) and os.path.exists(peer)):
            self.assertLess(time.monotonic(), end, "socat made no pty pair")
            time.sleep(0.02)
        sim = gsmsim.GsmSim(peer, pin="1234", **knobs)
        self.addCleanup(sim.stop)
        folder = os.path.join(root, "System_Disk", "Orvane")
        os.makedirs(folder)
        with open(os.path.join(folder, "z9.cod"), "wb") as f:
            f.write(self.image)
        r = Runtime(self.id(), root=root)
        self.addCleanup(r.cleanup)
        return sim, r

    def check_codecs(self, sim):
        """Both independent decoders read every PDU the runtime sent alike."""
        self.assertEqual(sim.errors, [])
        for d in sim.sent:
            own = gsmsim.decode_submit_own(bytes.fromhex(d["PDU"]))
            self.assertEqual((own["Number"], own["Text"]), (d["Number"], d["Text"]))

    def echoes(self, sim, count):
        """The texts sent to 999 and the senders sent to 998, once `count` of each came."""
        def pick():
            texts = [d["Text"] for d in sim.sent if d["Number"] == "+999"]
            phones = [d["Text"] for d in sim.sent if d["Number"] == "+998"]
            return texts, phones
        sim.wait_for(lambda: min(len(x) for x in pick()) >= count, timeout=120)
        return pick()

    def test_pin_send_and_read_back_stored_and_announced_messages(self):
        sim, r = self.boot()
        stored = sim.store("+4915550001", "Gr\u00fc\u00dfe aus K\u00f6ln \u4e2d", unicode=True, index=3)
        sim.start()
        r.start()
        sent = sim.wait_sent(1)
        self.assertTrue(sent, "no message came; commands: %r" % sim.commands[-20:])
        self.assertEqual(sent[0]["Number"], "+4917012345")
        self.assertEqual(sent[0]["Text"], FIRST_TEXT)
        self.assertIn('AT+CPIN="1234"', sim.commands)

        # The message stored before the start is found by the listing at open.
        texts, phones = self.echoes(sim, 1)
        self.assertEqual(texts[0], "Gr\u00fc\u00dfe aus K\u00f6ln \u4e2d")
        self.assertEqual(phones[0], "4915550001")
        self.assertTrue(sim.wait_for(lambda: stored not in sim.storage), "read and deleted")

        # A message announced by an indication.
        index = sim.store("+4917099", "Level {ok} at 100%")
        sim.indicate([index])
        texts, phones = self.echoes(sim, 2)
        self.assertEqual(texts[1], "Level {ok} at 100%")
        self.assertEqual(phones[1], "4917099")
        self.check_codecs(sim)

    def test_nine_indications_in_one_burst_with_line_feed_replies(self):
        sim, r = self.boot(lf_only=True)
        sim.start()
        r.start()
        self.assertTrue(sim.wait_sent(1), "no message came; commands: %r" % sim.commands[-20:])
        self.assertTrue(sim.wait_for(lambda: "AT+CMGL=4" in sim.commands), "the listing at open")
        indexes = [sim.store("+49170%d" % i, "message %d" % i) for i in range(1, 10)]
        sim.indicate(indexes)
        texts, _ = self.echoes(sim, 9)
        self.assertEqual(sorted(texts), ["message %d" % i for i in range(1, 10)])
        self.assertEqual(sim.storage, {})
        self.check_codecs(sim)

    def test_a_byte_trickle(self):
        sim, r = self.boot(trickle=0.002)
        sim.start()
        r.start()
        sent = sim.wait_sent(1, timeout=120)
        self.assertTrue(sent, "no message came; commands: %r" % sim.commands[-20:])
        self.assertEqual(sent[0]["Text"], FIRST_TEXT)

    def test_error_at_the_send_command_fails_that_send_only(self):
        sim, r = self.boot(error_on="AT+CMGS")
        sim.start()
        r.start()
        self.assertTrue(sim.wait_for(lambda: any(c.startswith("AT+CMGS") for c in sim.commands)),
                        "commands: %r" % sim.commands)
        # A failed send is not retried: the modem goes on with its polls.
        self.assertTrue(sim.wait_for(lambda: sim.commands.count("AT+CSQ") >= 2, timeout=30))
        self.assertEqual(sim.sent, [])
        self.assertEqual(sum(1 for c in sim.commands if c.startswith("AT+CMGS")), 1)

if __name__ == "__main__":
    unittest.main()
