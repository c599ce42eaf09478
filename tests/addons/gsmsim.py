"""A simulated GSM modem on a pty, for the GSM blocks' tests and for trying
an application by hand.

It speaks the AT dialogue of a modem in PDU mode: echo until ATE0, SIM state
(READY, or SIM PIN until the right AT+CPIN), +CSQ, AT+CMGS=n with its "> "
prompt and the PDU up to Ctrl-Z, stored messages for +CMGR, +CMGD and +CMGL,
and unsolicited +CMTI lines on request. Every PDU it is sent is decoded with
an independent codec (python3-gammu; without it, a small decoder of its own
written from the PDU format), and stored messages are encoded with it.

Fault knobs: silent (answers nothing), trickle (seconds between the bytes of
a reply), lf_only (line feeds without carriage returns), error_at (the n-th
command, from 1, is answered ERROR), error_on (the first command that starts
with this text is answered ERROR).

    python3 gsmsim.py /path/of/the/peer/pty [--pin 1234] [--lf-only] ...
"""
import argparse
import datetime
import os
import select
import threading
import time

try:
    import gammu  # python3-gammu
except ImportError:  # pragma: no cover - the fallback decoder below
    gammu = None

GSM_ALPHABET = ("@\u00a3$\u00a5\u00e8\u00e9\u00f9\u00ec\u00f2\u00c7\n\u00d8\u00f8\r\u00c5\u00e5"
                "\u0394_\u03a6\u0393\u039b\u03a9\u03a0\u03a8\u03a3\u0398\u039e\x1b\u00c6\u00e6\u00df\u00c9"
                " !\"#\u00a4%&'()*+,-./0123456789:;<=>?"
                "\u00a1ABCDEFGHIJKLMNOPQRSTUVWXYZ\u00c4\u00d6\u00d1\u00dc\u00a7"
                "\u00bfabcdefghijklmnopqrstuvwxyz\u00e4\u00f6\u00f1\u00fc\u00e0")
GSM_EXTENSION = {0x0A: "\x0c", 0x14: "^", 0x28: "{", 0x29: "}", 0x2F: "\\", 0x3C: "[",
                 0x3D: "~", 0x3E: "]", 0x40: "|", 0x65: "\u20ac"}


def unpack_septets(octets, count, fill=0):
    bits = int.from_bytes(bytes(octets), "little")
    return [(bits >> (fill + 7 * i)) & 0x7F for i in range(count)]


def septets_to_text(septets):
    out, escaped = [], False
    for s in septets:
        if escaped:
            out.append(GSM_EXTENSION.get(s, GSM_ALPHABET[s]))
            escaped = False
        elif s == 0x1B:
            escaped = True
        else:
            out.append(GSM_ALPHABET[s])
    return "".join(out)


def decode_submit_own(pdu):
    """An SMS-SUBMIT (service centre first) decoded from the format alone:
    number, text, coding."""
    p = 1 + pdu[0]
    first = pdu[p]
    assert first & 0x03 == 0x01, "not an SMS-SUBMIT"
    p += 2  # first octet, message reference
    digits, toa = pdu[p], pdu[p + 1]
    p += 2
    semi = pdu[p:p + (digits + 1) // 2]
    number = "".join("%d%d" % (b & 0x0F, b >> 4) for b in semi)[:digits]
    if toa == 0x91:
        number = "+" + number
    p += (digits + 1) // 2
    dcs = pdu[p + 1]
    p += 2
    vpf = (first >> 3) & 0x03
    p += {0: 0, 2: 1}.get(vpf, 7)
    udl = pdu[p]
    ud = pdu[p + 1:]
    if dcs == 0x08:
        assert len(ud) == udl, "user data length"
        return {"Number": number, "Text": ud.decode("utf-16-be"), "Coding": "Unicode_No_Compression"}
    assert dcs == 0x00, "coding %02X" % dcs
    assert len(ud) == (udl * 7 + 7) // 8, "user data length"
    return {"Number": number, "Text": septets_to_text(unpack_septets(ud, udl)),
            "Coding": "Default_No_Compression"}


def decode_submit(pdu):
    if gammu is None:
        return decode_submit_own(pdu)
    d = gammu.DecodePDU(pdu, SMSC=True)
    assert d["Type"] == "Submit", d
    # Its decoder counts a 7-bit text's characters as its septets, so a text
    # with extension characters ends in stray characters after a NUL.
    d["Text"] = d["Text"].split("\x00")[0]
    return d


def encode_deliver(number, text, unicode=False):
    """A stored SMS-DELIVER from `number` (digits with '+', or a name)."""
    when = datetime.datetime(2026, 1, 2, 3, 4, 5)
    sms = {"Number": number, "Text": text,
           "SMSC": {"Location": 0, "Number": "+4911", "Format": "Text", "Validity": "NA"},
           "Coding": "Unicode_No_Compression" if unicode else "Default_No_Compression",
           "Class": -1, "Folder": 1, "InboxFolder": 1, "Memory": "SM", "Location": 0,
           "Name": "", "Type": "Deliver", "DateTime": when, "SMSCDateTime": when,
           "DeliveryStatus": 0, "ReplyViaSameSMSC": 0, "State": "UnRead",
           "MessageReference": 0, "ReplaceMessage": 0, "RejectDuplicates": 0,
           "UDH": {"Type": "NoUDH", "Text": b"", "ID8bit": 0, "ID16bit": 0,
                   "PartNumber": -1, "AllParts": 0}}
    if gammu is not None:
        return bytes(gammu.EncodePDU(sms, "Deliver"))
    # From the format: centre +4911, first octet 04, the sender, PID 0.
    digits = number.lstrip("+")
    semi = bytes(int(digits[i]) | (int(digits[i + 1]) if i + 1 < len(digits) else 0xF) << 4
                 for i in range(0, len(digits), 2))
    head = bytes([3, 0x91, 0x94, 0x11, 0x04, len(digits), 0x91]) + semi
    stamp = bytes([0x62, 0x10, 0x20, 0x30, 0x40, 0x50, 0x00])
    if unicode:
        ud = text.encode("utf-16-be")
        return head + bytes([0, 8]) + stamp + bytes([len(ud)]) + ud
    codes = [GSM_ALPHABET.index(c) for c in text]
    bits = sum(c << (7 * i) for i, c in enumerate(codes))
    ud = bits.to_bytes((7 * len(codes) + 7) // 8, "little")
    return head + bytes([0, 0]) + stamp + bytes([len(codes)]) + ud


class GsmSim:
    """The modem on the peer end of a pty pair; runs in a thread of its own."""

    def __init__(self, path, pin=None, csq=17, lf_only=False, trickle=0.0, silent=False,
                 error_at=None, error_on=None):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.pin, self.unlocked = pin, pin is None
        self.csq, self.lf_only, self.trickle = csq, lf_only, trickle
        self.silent, self.error_at, self.error_on = silent, error_at, error_on
        self.echo = True
        self.storage = {}  # index -> [status (0 unread, 1 read), PDU bytes]
        self.sent = []  # decoded SMS-SUBMITs
        self.errors = []  # PDUs the independent codec refused
        self.commands = []
        self.pdu_length = None
        self.reference = 0
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.running = False
        self.thread.join(timeout=5)
        os.close(self.fd)

    # --- test side --------------------------------------------------------

    def store(self, number, text, unicode=False, index=None):
        with self.lock:
            if index is None:
                index = 1
                while index in self.storage:
                    index += 1
            self.storage[index] = [0, encode_deliver(number, text, unicode)]
            return index

    def indicate(self, indexes):
        """Unsolicited +CMTI lines for the indexes, in one burst."""
        self._write("".join('\r\n+CMTI: "SM",%d\r\n' % i for i in indexes))

    def wait_sent(self, count, timeout=60.0):
        """Waits until `count` messages were sent; answers the list."""
        end = time.monotonic() + timeout
        with self.cond:
            while len(self.sent) < count and time.monotonic() < end:
                self.cond.wait(timeout=0.2)
            return list(self.sent)

    def wait_for(self, predicate, timeout=60.0):
        end = time.monotonic() + timeout
        with self.cond:
            while not predicate() and time.monotonic() < end:
                self.cond.wait(timeout=0.2)
            return predicate()

    # --- modem side -------------------------------------------------------

    def _write(self, text):
        if self.lf_only:
            text = text.replace("\r\n", "\n")
        data = text.encode("latin-1")
        if self.trickle:
            for i in range(len(data)):
                self._put(data[i:i + 1])
                time.sleep(self.trickle)
        else:
            self._put(data)

    def _put(self, data):
        while data:
            try:
                n = os.write(self.fd, data)
                data = data[n:]
            except BlockingIOError:
                select.select([], [self.fd], [], 0.1)

    def _reply(self, *lines, final="OK"):
        self._write("".join("\r\n%s\r\n" % line for line in lines + (final,)))

    def _run(self):
        pending = b""
        while self.running:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except (BlockingIOError, OSError):
                continue
            pending += chunk
            while True:
                if self.pdu_length is not None:
                    end = pending.find(b"\x1a")
                    cancel = pending.find(b"\x1b")
                    if cancel >= 0 and (end < 0 or cancel < end):
                        pending, self.pdu_length = pending[cancel + 1:], None
                        continue
                    if end < 0:
                        break
                    hexpdu, pending = pending[:end], pending[end + 1:]
                    self._pdu(hexpdu.decode("latin-1").strip())
                    continue
                end = pending.find(b"\r")
                if end < 0:
                    break
                line, pending = pending[:end], pending[end + 1:]
                text = line.decode("latin-1").strip()
                if text:
                    self._command(text)

    def _pdu(self, hexpdu):
        length, self.pdu_length = self.pdu_length, None
        try:
            pdu = bytes.fromhex(hexpdu)
            assert len(pdu) - 1 - pdu[0] == length, "AT+CMGS=%d for %d octets" % (length, len(pdu) - 1 - pdu[0])
            decoded = decode_submit(pdu)
        except Exception as e:  # noqa: BLE001 - a refused PDU is a test failure, kept for the test
            with self.cond:
                self.errors.append((hexpdu, str(e)))
                self.cond.notify_all()
            self._reply(final="+CMS ERROR: 304")
            return
        self.reference = (self.reference + 1) % 256
        self._reply("+CMGS: %d" % self.reference)
        with self.cond:
            decoded["PDU"] = hexpdu
            self.sent.append(decoded)
            self.cond.notify_all()

    def _command(self, cmd):
        with self.cond:
            self.commands.append(cmd)
            count = len(self.commands)
            self.cond.notify_all()
        if self.silent:
            return
        if self.echo:
            self._write(cmd + "\r")
        if self.error_at == count or (self.error_on and cmd.startswith(self.error_on)):
            self.error_on = None
            self._reply(final="ERROR")
            return
        up = cmd.upper()
        if up in ("AT", "AT+CLIP=1", "AT+CMEE=1", "AT+CMGF=0", "AT+CNMI=2,1"):
            self._reply()
        elif up == "AT&F":
            self.echo = True
            self._reply()
        elif up == "ATE0":
            self.echo = False
            self._reply()
        elif up == "AT+CPIN?":
            self._reply("+CPIN: READY" if self.unlocked else "+CPIN: SIM PIN")
        elif up.startswith("AT+CPIN="):
            given = cmd[8:].strip('"')
            if not self.unlocked and given == self.pin:
                self.unlocked = True
                self._reply()
            else:
                self._reply(final="+CME ERROR: 16")
        elif not self.unlocked:
            self._reply(final="+CME ERROR: 11")
        elif up.startswith("AT+CPMS="):
            n = len(self.storage)
            self._reply("+CPMS: %d,30,%d,30,%d,30" % (n, n, n))
        elif up == "AT+CSQ":
            self._reply("+CSQ: %d,99" % self.csq)
        elif up.startswith("AT+CMGS="):
            self.pdu_length = int(cmd[8:])
            self._write("\r\n> ")
        elif up.startswith("AT+CMGR="):
            with self.lock:
                entry = self.storage.get(int(cmd[8:]))
                if entry:
                    status, pdu = entry
                    entry[0] = 1
            if entry:
                self._reply("+CMGR: %d,,%d" % (status, len(pdu) - 1 - pdu[0]), pdu.hex().upper())
            else:
                self._reply(final="+CMS ERROR: 321")
        elif up.startswith("AT+CMGD="):
            with self.cond:
                found = self.storage.pop(int(cmd[8:]), None)
                self.cond.notify_all()
            self._reply(final="OK" if found else "+CMS ERROR: 321")
        elif up == "AT+CMGL=4":
            with self.lock:
                rows = sorted(self.storage.items())
            lines = []
            for index, (status, pdu) in rows:
                lines += ["+CMGL: %d,%d,,%d" % (index, status, len(pdu) - 1 - pdu[0]), pdu.hex().upper()]
            self._reply(*lines)
        else:
            self._reply(final="ERROR")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("path", help="the peer end of the pty pair")
    ap.add_argument("--pin")
    ap.add_argument("--csq", type=int, default=17)
    ap.add_argument("--lf-only", action="store_true")
    ap.add_argument("--trickle", type=float, default=0.0)
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--error-at", type=int)
    ap.add_argument("--error-on", metavar="COMMAND")
    ap.add_argument("--store", action="append", default=[], metavar="NUMBER:TEXT",
                    help="a stored message at start (repeatable)")
    a = ap.parse_args()
    sim = GsmSim(a.path, pin=a.pin, csq=a.csq, lf_only=a.lf_only, trickle=a.trickle,
                 silent=a.silent, error_at=a.error_at, error_on=a.error_on)
    for s in a.store:
        number, _, text = s.partition(":")
        sim.store(number, text)
    sim.start()
    seen = 0
    try:
        while True:
            sent = sim.wait_sent(seen + 1, timeout=1.0)
            for d in sent[seen:]:
                print("SMS to %s: %r" % (d["Number"], d["Text"]), flush=True)
            seen = len(sent)
    except KeyboardInterrupt:
        sim.stop()


if __name__ == "__main__":
    main()
