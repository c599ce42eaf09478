#!/usr/bin/python3
"""RS-485 line simulator: a multi-drop line of remote I/O modules on
pseudo-terminals, for tests and for trying the runtime without hardware.

The hub creates a pseudo-terminal per tap; tap 0 is linked to a path (a
runtime's ROOT/dev/COMn). Every byte written on any tap reaches every other
tap and the module models, as on a multi-drop line. The models answer the
ASCII module commands by address:

  request  LEAD AA TEXT [CS CS] CR        reply  LEAD' DATA [CS CS] CR
  "~**"    host alive broadcast, no reply

with the checksum (sum of the bytes before it, mod 256, two upper-case hex
digits) on or off per line.

Used as a library (tests) or from the command line:

  rs485sim.py --link ROOT/dev/COM3 --checksum \\
      --module 1:di:16 --module 2:do:8 --module 3:ai:8:08 --module 4:counter:8

then commands on stdin: "in 1 3 1" (input 3 of module 1 on), "ai 3 0 5.0"
(channel 0 of module 3 to 5.0 in its unit), "count 4 0 1234", "offline 1",
"online 1", "late 1 300", "fault 1 checksum|lead|garbage|none", "cut",
"join", "noise 0.01", "babble 1|0", "show".
"""
import argparse
import os
import pty
import random
import select
import sys
import threading
import time
import tty

CR = b"\r"


def checksum(data):
    return ("%02X" % (sum(data) % 256)).encode()


# --- Range codes: engineering value to the module's 16-bit reading ----------
# Voltage and current ranges read -32768..32767 over -full..+full; the
# temperature ranges 0..32767 over 0..their high end; two current ranges are
# unsigned 0..65535.
VOLTAGE_FULL = {0x00: 0.015, 0x01: 0.05, 0x02: 0.1, 0x03: 0.5, 0x0B: 0.5, 0x04: 1.0, 0x0A: 1.0, 0x05: 2.5,
                0x06: 20.0, 0x0D: 20.0, 0x08: 10.0, 0x09: 5.0, 0x0C: 0.15, 0x1B: 150.0, 0x1C: 50.0}
TEMPERATURE_HIGH = {0x0E: 760, 0x0F: 1372, 0x10: 400, 0x11: 1000, 0x12: 1768, 0x13: 1768, 0x14: 1820,
                    0x15: 1300, 0x16: 2320, 0x17: 800, 0x19: 900, 0x20: 100, 0x24: 100, 0x21: 100, 0x25: 100,
                    0x29: 100, 0x22: 200, 0x26: 200, 0x2C: 200, 0x23: 600, 0x27: 600, 0x28: 100, 0x63: 100,
                    0x64: 100, 0x2A: 600, 0x80: 600, 0x81: 600, 0x2B: 150, 0x2D: 150, 0x2E: 200, 0x2F: 200,
                    0x61: 150, 0x66: 150, 0x62: 150, 0x65: 100, 0x67: 150, 0x68: 150, 0x69: 150, 0x6A: 150,
                    0x6B: 150, 0x6C: 200, 0x83: 180}
for _c in range(0x70, 0x78):
    TEMPERATURE_HIGH[_c] = 150


def reading_for(code, value):
    """The 16-bit reading (as 0..65535) a module reports for `value`."""
    if code in VOLTAGE_FULL:
        r = round(value / VOLTAGE_FULL[code] * 32768.0)
        r = max(-32768, min(32767, r))
    elif code == 0x07:  # 4..20 mA, unsigned
        r = max(0, min(65535, round((value - 4.0) / 16.0 * 65535.0)))
    elif code == 0x1A:  # 0..20 mA, unsigned
        r = max(0, min(65535, round(value / 20.0 * 65535.0)))
    elif code == 0x18:  # -200..100 over -32767..16384
        r = max(-32767, min(16383, round(value / 100.0 * 16384.0)))
    elif code == 0x60:  # Fahrenheit-scaled sensor
        r = max(-4095, min(32765, round((value + 17.7773) / 0.004069104)))
    elif code in TEMPERATURE_HIGH:
        r = max(-32766, min(32765, round(value / TEMPERATURE_HIGH[code] * 32767.0)))
    else:
        r = 0
    return r & 0xFFFF


def hexdigits(value, n):
    return ("%0*X" % (n, value & ((1 << (4 * n)) - 1))).encode()


def fixed_value(text):
    """A signed fixed-point output text ("+12.345", "07.500") as a float."""
    try:
        return float(text)
    except ValueError:
        return None


class Module:
    """One module on the line; subclasses answer their own commands."""

    kind = "module"

    def __init__(self, address):
        self.address = address
        self.aa = b"%02X" % address
        self.status = 0
        self.watchdog_on = False
        self.watchdog_units = 0
        self.last_alive = time.monotonic()
        self.requests = []  # commands seen (without address), newest last
        # Fault knobs.
        self.offline = False
        self.late_ms = 0
        self.fault = "none"  # none, checksum, lead, garbage, long

    def host_alive(self):
        self.last_alive = time.monotonic()

    def check_watchdog(self):
        if self.watchdog_on and time.monotonic() - self.last_alive > self.watchdog_units / 10.0:
            self.status |= 0x04
            self.safe_state()

    def safe_state(self):
        pass

    def answer(self, lead, text):
        """The reply (without checksum and CR) to a command, or None."""
        if lead == b"~":
            if text == b"0":
                return b"!" + self.aa + b"%02X" % self.status
            if text == b"1":
                self.status = 0
                return b"!" + self.aa
            if text == b"2":
                return b"!" + self.aa + (b"1" if self.watchdog_on else b"0") + b"%02X" % self.watchdog_units
            if text.startswith(b"31") and len(text) == 4:
                self.watchdog_on = True
                self.watchdog_units = int(text[2:], 16)
                self.host_alive()
                return b"!" + self.aa
            if text.startswith(b"D"):
                return b"!" + self.aa
        return self.command(lead, text)

    def command(self, lead, text):
        return None

    def describe(self):
        return "%d %s" % (self.address, self.kind)


class DigitalModule(Module):
    """Digital inputs and outputs: ni inputs read with "@AA", no outputs set
    with "@AA" + digits."""

    kind = "digital"

    def __init__(self, address, inputs=0, outputs=0):
        super().__init__(address)
        self.ni, self.no = inputs, outputs
        self.inputs = [False] * inputs
        self.outputs = [False] * outputs

    def value(self, bits):
        return sum(1 << i for i, b in enumerate(bits) if b)

    def command(self, lead, text):
        if lead != b"@":
            return None
        if text == b"":
            v = self.value(self.inputs)
            if self.no == 0:
                if self.ni > 16:
                    return b">" + hexdigits(v, 8)
                digits = (self.ni + 3) // 4
                return b">" + hexdigits(v, digits).ljust(4, b"0")
            if self.ni > 8:
                return b">" + hexdigits(self.value(self.outputs), 4) + hexdigits(v, 4)
            return b">" + hexdigits(self.value(self.outputs), 2) + hexdigits(v, 2)
        if self.no and all(c in b"0123456789ABCDEF" for c in text):
            v = int(text, 16)
            self.outputs = [bool(v >> i & 1) for i in range(self.no)]
            return b">"
        return None

    def safe_state(self):
        self.outputs = [False] * self.no

    def describe(self):
        return "%d digital in=%s out=%s" % (self.address, "".join("1" if b else "0" for b in self.inputs),
                                            "".join("1" if b else "0" for b in self.outputs))


class AnalogInputModule(Module):
    """n analog inputs answering "#AA" with four digits each; channel types
    by "$AA2" (one type for all) or "$AA8C" + channel."""

    kind = "analog-in"

    def __init__(self, address, channels=8, codes=(0x08,)):
        super().__init__(address)
        self.n = channels
        self.codes = [codes[i] if i < len(codes) else codes[-1] for i in range(channels)]
        self.values = [0.0] * channels
        # Combined modules: digital inputs and outputs, excitation.
        self.di = [False, False]
        self.do = [False] * 8
        self.do_byte = False
        self.excitation = None

    def command(self, lead, text):
        if lead == b"#" and text == b"":
            return b">" + b"".join(hexdigits(reading_for(self.codes[i], self.values[i]), 4) for i in range(self.n))
        if lead == b"$" and text == b"2":
            return b"!" + self.aa + b"%02X" % self.codes[0] + b"0600"
        if lead == b"$" and text.startswith(b"8C") and len(text) in (3, 4):
            ch = int(text[2:], 16)
            code = self.codes[ch] if ch < self.n else 0
            if len(text) == 3 and text[2:] == b"F" and self.n <= 8:
                return b"?" + self.aa
            return b"!" + self.aa + b"C" + text[2:] + b"R" + b"%02X" % code
        if lead == b"@" and text == b"CA":
            return b"!" + self.aa
        if lead == b"$" and text == b"332":
            return b"!" + self.aa
        if lead == b"@" and text == b"DI":
            v = sum(1 << i for i, b in enumerate(self.di) if b)
            return b"!" + self.aa + b"0000" + hexdigits(v, 1)
        if lead == b"@" and text.startswith(b"DO") and len(text) == 4:
            if self.do_byte:  # both digits are the outputs, high digit first
                v = int(text[2:], 16)
                self.do = [bool(v >> i & 1) for i in range(8)]
            else:  # bank digit, then two outputs as one digit
                bank, v = int(text[2:3], 16) % 4, int(text[3:4], 16)
                self.do[2 * bank], self.do[2 * bank + 1] = bool(v & 1), bool(v & 2)
            return b"!" + self.aa
        if lead == b"$" and text.startswith(b"7") and len(text) == 8:
            self.excitation = fixed_value(text[1:].decode())
            return b"!" + self.aa
        return None

    def describe(self):
        return "%d analog-in %s" % (self.address, " ".join("%g" % v for v in self.values))


class AnalogOutputModule(Module):
    """n analog outputs set with "#AA" + channel + "+dd.ddd"; output types by
    "$AA9" + channel; open-wire flags by "$AAB"."""

    kind = "analog-out"

    def __init__(self, address, channels=4, types="0", name=None):
        super().__init__(address)
        self.n = channels
        self.types = [types[i] if i < len(types) else types[-1] for i in range(channels)]
        self.outputs = [None] * channels
        self.open_wire = 0
        self.name = name  # answered to "$AAM", e.g. "AOUT8V" or "AOUT8V2"

    def command(self, lead, text):
        if lead == b"#" and len(text) == 8 and text[:1].isdigit():
            ch = int(text[:1])
            if ch < self.n:
                self.outputs[ch] = fixed_value(text[1:].decode())
                return b">"
            return None
        if lead == b"$" and text.startswith(b"9") and len(text) == 2:
            ch = int(text[1:], 16)
            return b"!" + self.aa + (self.types[ch] if ch < self.n else "0").encode() + text[1:]
        if lead == b"#" and len(text) in (6, 7) and text[-4:-3] == b".":
            # One channel "dd.ddd", or the channel digit and "dd.ddd".
            ch = int(text[:1]) if len(text) == 7 else 0
            if ch < self.n:
                self.outputs[ch] = fixed_value(text[-6:].decode())
                return b">"
            return None
        if lead == b"$" and text == b"B":
            return b"!" + self.aa + b"%02X" % self.open_wire
        if lead == b"$" and text == b"M" and self.name:
            return b"!" + self.aa + self.name.encode()
        if lead == b"$" and text == b"2":
            return b"!" + self.aa + b"%02X" % ord(self.types[0]) + b"0600"
        return None

    def safe_state(self):
        self.outputs = [0.0 if o is not None else None for o in self.outputs]

    def describe(self):
        return "%d analog-out %s" % (self.address, " ".join("-" if v is None else "%g" % v for v in self.outputs))


class CounterModule(Module):
    """Counters of 32 bits: eight read at once with "#AA" (one '>' and 64
    digits), or two or three read one by one with "#AA" + channel."""

    kind = "counter"

    def __init__(self, address, channels=8):
        super().__init__(address)
        self.n = channels
        self.counts = [0] * channels
        self.status = 0
        self.do = [False, False]

    def add(self, channel, n):
        self.counts[channel] = (self.counts[channel] + n) & 0xFFFFFFFF

    def command(self, lead, text):
        if lead == b"#" and text == b"" and self.n == 8:
            return b">" + b"".join(hexdigits(c, 8) for c in self.counts)
        if lead == b"#" and len(text) == 1 and text.isdigit() and int(text) < self.n:
            return b">" + hexdigits(self.counts[int(text)], 8)
        if lead == b"$" and text == b"S3":
            return b"!" + self.aa + b"0" + hexdigits(self.status & 7, 1)
        if lead == b"$" and text == b"F":
            return b"!" + self.aa + b"B2.4"
        if lead == b"@" and text == b"SC00":
            return b"!" + self.aa
        if lead == b"@" and text.startswith(b"DO0") and len(text) == 4:
            v = int(text[3:], 16)
            self.do = [bool(v & 1), bool(v & 2)]
            return b"!" + self.aa
        return None

    def describe(self):
        return "%d counter %s" % (self.address, " ".join(str(c) for c in self.counts))


class LoggerModule(Module):
    """Three fixed-point values answered to "#AA"."""

    kind = "logger"

    def __init__(self, address):
        super().__init__(address)
        self.values = [0.0, 0.0, 0.0]

    def command(self, lead, text):
        if lead == b"#" and text == b"":
            return b">" + b"".join(("%+07.2f" % v).encode() for v in self.values)
        return None


class GpsModule(Module):
    """UTC time, position and fix answered to "#AA"; the date to "#AA4"; one
    digital output set with "@AA" + digit."""

    kind = "gps"

    def __init__(self, address):
        super().__init__(address)
        self.utc = time.gmtime()
        self.fixed = False  # use self.utc as set, not the clock
        self.latitude = 48.1173
        self.longitude = 11.5166
        self.fix = 1
        self.count = 5
        self.longer = False  # answer one character more than usual
        self.output = False

    def now(self):
        return self.utc if self.fixed else time.gmtime()

    @staticmethod
    def degrees(value, width):
        v = abs(value)
        d = int(v)
        minutes = (v - d) * 60.0
        return ("%0*d%06.3f" % (width, d, minutes)).encode()

    def command(self, lead, text):
        t = self.now()
        if lead == b"#" and text == b"":
            body = bytearray(b" " * 41)
            body[2:8] = b"%02d%02d%02d" % (t.tm_hour, t.tm_min, t.tm_sec)
            body[13:21] = self.degrees(self.latitude, 2)
            body[23] = ord("N" if self.latitude >= 0 else "S")
            body[25:34] = self.degrees(self.longitude, 3)
            body[36] = ord("E" if self.longitude >= 0 else "W")
            body[38] = ord(str(self.fix))
            body[40] = ord(str(self.count))
            if self.longer:
                body += b"0"
            return b"!" + bytes(body)
        if lead == b"$" and text == b"D":
            return b"!" + self.aa
        if lead == b"#" and text == b"4":
            return b"!" + self.aa + b"%02d%02d%02d" % (t.tm_mday, t.tm_mon, t.tm_year % 100)
        if lead == b"@" and text in (b"0", b"1"):
            self.output = text == b"1"
            return b">"
        return None


# --- The line ------------------------------------------------------------------


class Line:
    """The hub: taps, models, faults and optional pacing."""

    def __init__(self, link=None, taps=1, checksum_on=False, baud=None):
        self.checksum_on = checksum_on
        self.baud = baud
        self.modules = {}
        self.taps = []  # (master fd, slave fd, slave name)
        self.cut = False
        self.noise = 0.0
        self.babble = False
        self.frames = []  # every request seen, decoded, newest last
        self.lock = threading.Lock()
        self._buf = b""
        self._stop = False
        for _ in range(taps):
            master, slave = pty.openpty()
            tty.setraw(slave)
            os.set_blocking(master, False)
            self.taps.append((master, slave, os.ttyname(slave)))
        self.link = link
        if link:
            if os.path.lexists(link):
                os.unlink(link)
            os.makedirs(os.path.dirname(os.path.abspath(link)), exist_ok=True)
            os.symlink(self.taps[0][2], link)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.babbler = threading.Thread(target=self._babble, daemon=True)
        self.babbler.start()

    def add(self, module):
        with self.lock:
            self.modules[module.address] = module
        return module

    def close(self):
        self._stop = True
        self.thread.join(2)
        if self.link and os.path.islink(self.link):
            os.unlink(self.link)
        for master, slave, _ in self.taps:
            os.close(master)
            os.close(slave)

    def requests(self, address):
        """Commands sent to a module (lead + text, without address)."""
        with self.lock:
            m = self.modules.get(address)
            return list(m.requests) if m else []

    # Bytes onto the line: every tap gets them.
    def _put(self, data, source=None):
        if self.cut:
            return
        for i, (master, _, _) in enumerate(self.taps):
            if i == source:
                continue
            out = data
            if self.noise and i == 0:
                out = bytes((b ^ (1 << random.randrange(8))) if random.random() < self.noise else b for b in data)
            try:
                os.write(master, out)
            except OSError:
                pass

    def _reply(self, module, body):
        if self.checksum_on:
            body += checksum(body)
        data = body + CR
        if module.fault == "checksum" and self.checksum_on:
            data = data[:-3] + (b"00" if data[-3:-1] != b"00" else b"11") + CR
        elif module.fault == "checksum":
            data = data[:-1] + b"00" + CR
        elif module.fault == "lead":
            data = b"?" + data[1:]
        elif module.fault == "garbage":
            data = b"x%$" + data[3:]
        elif module.fault == "long":
            data = data[:-1] + b"0" + CR
        delay = module.late_ms / 1000.0
        if self.baud:
            delay += len(data) * 10.0 / self.baud
        if delay > 0:
            threading.Timer(delay, self._put, (data,)).start()
        else:
            self._put(data)

    def _frame(self, frame):
        if self.checksum_on:
            if len(frame) < 3 or checksum(frame[:-2]) != frame[-2:]:
                return
            frame = frame[:-2]
        if frame == b"~**":
            with self.lock:
                for m in self.modules.values():
                    m.host_alive()
            return
        if len(frame) < 3:
            return
        try:
            address = int(frame[1:3], 16)
        except ValueError:
            return
        lead, text = frame[:1], frame[3:]
        with self.lock:
            self.frames.append(frame)
            m = self.modules.get(address)
            if m is None:
                return
            m.requests.append((lead + text).decode(errors="replace"))
            del m.requests[:-500]
            if m.offline:
                return
            body = m.answer(lead, text)
        if body is not None:
            self._reply(m, body)

    def _run(self):
        while not self._stop:
            fds = [t[0] for t in self.taps]
            ready, _, _ = select.select(fds, [], [], 0.05)
            with self.lock:
                for m in self.modules.values():
                    m.check_watchdog()
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                if not data or self.cut:
                    continue
                source = fds.index(fd)
                self._put(data, source)
                if self.baud:
                    time.sleep(len(data) * 10.0 / self.baud)
                self._buf += data
                while CR in self._buf:
                    frame, self._buf = self._buf.split(CR, 1)
                    self._frame(frame)
                self._buf = self._buf[-200:]

    def _babble(self):
        while not self._stop:
            time.sleep(0.02)
            if self.babble:
                self._put(bytes(random.randrange(32, 127) for _ in range(16)))


# --- Command line -----------------------------------------------------------------


def make_module(text):
    """ADDR:KIND[:ARGS]: di:N, do:N, dio:IN:OUT, ai:N[:CODE,...], ao:N[:TYPES],
    counter:N, logger, gps."""
    parts = text.split(":")
    address, kind, args = int(parts[0]), parts[1], parts[2:]
    if kind == "di":
        return DigitalModule(address, inputs=int(args[0]))
    if kind == "do":
        return DigitalModule(address, outputs=int(args[0]))
    if kind == "dio":
        return DigitalModule(address, inputs=int(args[0]), outputs=int(args[1]))
    if kind == "ai":
        codes = [int(c, 16) for c in args[1].split(",")] if len(args) > 1 else [0x08]
        return AnalogInputModule(address, int(args[0]), codes)
    if kind == "ao":
        return AnalogOutputModule(address, int(args[0]), args[1] if len(args) > 1 else "0")
    if kind == "counter":
        return CounterModule(address, int(args[0]) if args else 8)
    if kind == "logger":
        return LoggerModule(address)
    if kind == "gps":
        return GpsModule(address)
    raise SystemExit("unknown module kind: " + kind)


def console(line):
    for text in sys.stdin:
        w = text.split()
        if not w:
            continue
        try:
            cmd, args = w[0], w[1:]
            m = line.modules.get(int(args[0])) if args and args[0].isdigit() else None
            if cmd == "in":
                m.inputs[int(args[1])] = args[2] == "1"
            elif cmd == "ai":
                m.values[int(args[1])] = float(args[2])
            elif cmd == "count":
                m.counts[int(args[1])] = int(args[2]) & 0xFFFFFFFF
            elif cmd == "offline":
                m.offline = True
            elif cmd == "online":
                m.offline = False
            elif cmd == "late":
                m.late_ms = int(args[1])
            elif cmd == "fault":
                m.fault = args[1]
            elif cmd == "cut":
                line.cut = True
            elif cmd == "join":
                line.cut = False
            elif cmd == "noise":
                line.noise = float(args[0])
            elif cmd == "babble":
                line.babble = args[0] == "1"
            elif cmd == "show":
                for mod in line.modules.values():
                    print(mod.describe(), flush=True)
            else:
                print("unknown command", flush=True)
        except (IndexError, ValueError, AttributeError):
            print("bad command", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--link", required=True, help="path to link to the line, e.g. ROOT/dev/COM3")
    ap.add_argument("--taps", type=int, default=1, help="pseudo-terminals on the line (tap 0 is linked)")
    ap.add_argument("--checksum", action="store_true")
    ap.add_argument("--baud", type=int, help="pace the line at this baud rate")
    ap.add_argument("--module", action="append", default=[], help="ADDR:KIND[:ARGS]")
    a = ap.parse_args()
    line = Line(a.link, a.taps, a.checksum, a.baud)
    for text in a.module:
        line.add(make_module(text))
    for i, (_, _, name) in enumerate(line.taps):
        print("tap %d %s" % (i, name), flush=True)
    try:
        console(line)
    except KeyboardInterrupt:
        pass
    line.close()


if __name__ == "__main__":
    main()
