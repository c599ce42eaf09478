"""The README's examples, run as written.

Its shell blocks run one after another as one session, each command through
bash, from a directory that stands in for the top of the checkout (build/rel
and samples link to the build and the sources under test). What a block names
that other runs could share is given this test's own: every 127.0.0.N address
becomes a loopback address of its own and every /tmp/ path a directory of its
own. A line `#> TEXT` after a command is what it prints: first the command's
own output, the rest from the processes the session started in the
background. A command marked `# after the next cycle` is asked again until
its answer is the one shown (what the workbench changes lands at the end of
the next cycle), up to a deadline that no slow machine reaches.

Settings blocks are given to the runtime (to z9simrt after `<!-- settings of
z9simrt -->`), which must take them without a word; the registry block is
what a fresh root gets, the status block what the sample's run keeps in
status.txt, the ready line what the runtime says once it listens. A block after `<!-- not run -->` is only read."""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
from runtimeproc import address_for  # noqa: E402

SOURCE_DIR = os.environ.get("Z9_SOURCE_DIR", os.getcwd())
BIN_DIR = os.path.abspath(os.environ.get("Z9_BIN_DIR", "build/rel/bin"))
BUILD_DIR = os.path.dirname(BIN_DIR)
README = os.path.join(SOURCE_DIR, "README.md")
DEADLINE = 60.0   # seconds for anything awaited; only a hung process takes it

NOT_RUN = "<!-- not run -->"
SIMRT = "<!-- settings of z9simrt -->"
STATUS = "<!-- status.txt of the sample -->"
READY = "<!-- ready line of --bind 127.0.0.1 /port=1502 -->"
MARKERS = (NOT_RUN, SIMRT, STATUS, READY)

# Parts of a printed line that differ from run to run: compared as their names.
VARYING = [
    (re.compile(r"date=\S+ time=\S+"), "date=<date> time=<time>"),   # event stamps
    (re.compile(r"^Elapsed time : \d+\.\d\d:\d\d:\d\d$"), "Elapsed time : <time>"),
]
# A command whose answer the README shows "after the next cycle" is asked again
# until it is the one shown; every other answer must be the one shown at once.
AFTER_NEXT_CYCLE = re.compile(r"#.*\bafter the next cycle\b")
BACKGROUND = re.compile(r"^(.*[^&\s])\s*&\s*(#.*)?$")
COMMAND_LINE = re.compile(r"^(build/rel/bin/|\./|z9wb |z9runtime |mbpoll |socat )")


class Block:
    def __init__(self, lang, marker, line, lines):
        self.lang, self.marker, self.line, self.lines = lang, marker, line, lines

    def registry(self):
        return self.lang == "ini" and any(l.startswith("[HKEY_") for l in self.lines)


def read_blocks(path=README):
    """The fenced blocks of a Markdown file, each with the HTML comment line
    that stands right before it, if any."""
    with open(path) as f:
        lines = f.read().split("\n")
    blocks, i = [], 0
    while i < len(lines):
        m = re.match(r"^```(\w*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        j = i - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        marker = lines[j].strip() if j >= 0 and lines[j].strip().startswith("<!--") else ""
        k = i + 1
        while k < len(lines) and not lines[k].startswith("```"):
            k += 1
        blocks.append(Block(m.group(1), marker, i + 2, lines[i + 1:k]))
        i = k + 1
    return blocks


class Step:
    def __init__(self, line, command):
        self.line, self.command, self.expected = line, command, []


def steps_of(block):
    """Commands (continued lines joined) with the output lines shown after them."""
    steps, pending = [], None
    for n, raw in enumerate(block.lines, start=block.line):
        text = raw.rstrip()
        if pending is not None:
            pending.command += "\n" + text
            if not text.endswith("\\"):
                pending = None
            continue
        if not text.strip():
            continue
        if text.startswith("#>"):
            if not steps:
                raise AssertionError("README line %d: output before any command" % n)
            steps[-1].expected.append((n, text[3:] if text.startswith("#> ") else text[2:]))
            continue
        if text.lstrip().startswith("#"):
            continue
        steps.append(Step(n, text))
        if text.endswith("\\"):
            pending = steps[-1]
    return steps


def own_address(n):
    """This test's own address for the README's 127.0.0.n."""
    return address_for("README 127.0.0.%s" % n)


def own(text, tmp):
    """The text with this test's own addresses, and `tmp` for /tmp."""
    text = re.sub(r"\b127\.0\.0\.(\d+)\b", lambda m: own_address(m.group(1)), text)
    return re.sub(r"(?<![\w.])/tmp/", tmp + "/", text)


def read_text(path):
    with open(path) as f:
        return f.read()


def end_with_this_test():
    """In the child before its program: SIGTERM when this test process ends,
    so that nothing the README starts outlives a test that was killed."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)   # PR_SET_PDEATHSIG


def normal(line):
    for pattern, name in VARYING:
        line = pattern.sub(name, line)
    return line.rstrip()


class Session:
    """The place the README's commands run in, and what they leave running."""

    def __init__(self, test):
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="z9readme-")
        self.checkout = os.path.join(self.dir, "checkout")
        self.tmp = os.path.join(self.dir, "tmp")
        os.makedirs(os.path.join(self.checkout, "build"))
        os.makedirs(self.tmp)
        os.symlink(BUILD_DIR, os.path.join(self.checkout, "build", "rel"))
        os.symlink(os.path.join(SOURCE_DIR, "samples"), os.path.join(self.checkout, "samples"))
        self.env = dict(os.environ, Z9_ROOT=os.path.join(self.dir, "z9root"))
        self.background = []

    def start(self, step, command):
        n = len(self.background)
        out, err = (os.path.join(self.dir, "bg%d.%s" % (n, s)) for s in ("out", "err"))
        with open(out, "w") as o, open(err, "w") as e:
            proc = subprocess.Popen(["bash", "-c", "exec " + command], cwd=self.checkout,
                                    env=self.env, stdout=o, stderr=e, stdin=subprocess.DEVNULL,
                                    start_new_session=True, preexec_fn=end_with_this_test)
        self.background.append({"proc": proc, "out": out, "err": err, "seen": 0,
                                "step": step, "command": command})

    def run(self, step, command):
        try:
            return subprocess.run(["bash", "-c", command], cwd=self.checkout, env=self.env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.test.fail("README line %d: %s did not end within %d s" %
                           (step.line, step.command, DEADLINE))

    def background_lines(self, bg):
        return read_text(bg["out"]).split("\n")[:-1]   # complete lines only

    def await_background(self, step, n, wanted):
        """Waits for a line of a background process that shows `wanted`, after
        the lines of that process already matched."""
        end = time.monotonic() + DEADLINE
        while True:
            for bg in self.background:
                lines = self.background_lines(bg)
                for k in range(bg["seen"], len(lines)):
                    if normal(lines[k]) == normal(wanted):
                        bg["seen"] = k + 1
                        return
            if time.monotonic() > end:
                break
            time.sleep(0.05)
        printed = "\n".join("%s:\n%s" % (bg["command"], "\n".join(self.background_lines(bg)))
                            for bg in self.background)
        self.test.fail("README line %d (after line %d, %s): no background process printed %r;"
                       " they printed:\n%s" % (n, step.line, step.command, wanted, printed))

    def step(self, step):
        command = own(step.command, self.tmp)
        expected = [(n, own(text, self.tmp)) for n, text in step.expected]
        bg = BACKGROUND.match(command)
        if bg and "\n" not in command:
            self.start(step, bg.group(1))
            for n, text in expected:
                self.await_background(step, n, text)
            return
        end = time.monotonic() + DEADLINE
        while True:
            done = self.run(step, command)
            self.test.assertEqual(done.returncode, 0, "README line %d: %s exited %d\n%s%s" % (
                step.line, step.command, done.returncode, done.stdout, done.stderr))
            printed = done.stdout.split("\n")
            if printed and printed[-1] == "":
                printed.pop()
            shown = [normal(text) for _, text in expected[:len(printed)]]
            if not expected or (len(printed) <= len(expected) and
                                [normal(p) for p in printed] == shown):
                break
            if not AFTER_NEXT_CYCLE.search(command) or time.monotonic() > end:
                self.test.fail("README line %d: %s printed\n%s\ninstead of\n%s" % (
                    step.line, step.command, "\n".join(printed),
                    "\n".join(text for _, text in expected)))
            time.sleep(0.05)
        for n, text in expected[len(printed):]:
            if not self.background:
                self.test.fail("README line %d: %s printed nothing for %r" % (n, step.command, text))
            self.await_background(step, n, text)

    def close(self):
        """Ends what the session started, the last first; a runtime ends with 0."""
        failures = []
        for bg in reversed(self.background):
            proc = bg["proc"]
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                rc = proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                proc.kill()
                rc = proc.wait()
            if "z9runtime " in bg["command"] and rc != 0:
                failures.append("README line %d: %s ended with %d\n%s" % (
                    bg["step"].line, bg["step"].command, rc, read_text(bg["err"])))
        shutil.rmtree(self.dir, ignore_errors=True)
        return failures


class ReadmeExamplesTest(unittest.TestCase):
    def setUp(self):
        self.blocks = read_blocks()

    def test_every_block_is_run_or_marked(self):
        for b in self.blocks:
            if b.marker:
                self.assertIn(b.marker, MARKERS, "README line %d: unknown marker" % (b.line - 1))
            if b.lang == "sh" or b.marker == NOT_RUN:
                continue
            for n, text in enumerate(b.lines, start=b.line):
                self.assertNotRegex(text, COMMAND_LINE, "README line %d: a command in a block "
                                    "that is neither ```sh nor marked %s" % (n, NOT_RUN))
        self.assertTrue(any(b.lang == "sh" and not b.marker for b in self.blocks))

    def test_shell_blocks_run_as_written(self):
        session = Session(self)
        try:
            for b in self.blocks:
                if b.lang == "sh" and b.marker != NOT_RUN:
                    for s in steps_of(b):
                        session.step(s)
        finally:
            failures = session.close()
        self.assertEqual(failures, [])

    def one_block(self, which):
        shown = [b for b in self.blocks if which(b)]
        self.assertEqual(len(shown), 1)
        return shown[0]

    def fresh_root(self):
        root = tempfile.mkdtemp(prefix="z9readme-root-")
        self.addCleanup(shutil.rmtree, root, True)
        return root

    def start_runtime(self, root, program="z9runtime", start="/wait", until=None, addr=None):
        """Runs `program` on `root` until it is ready (and `until` answers
        true) and stops it; answers its diagnostics."""
        addr = addr or own_address(2)   # the redundancy block's own address
        err = os.path.join(root, "stderr")
        with open(err, "w") as e:
            proc = subprocess.Popen([os.path.join(BIN_DIR, program), "--root", root, "--bind", addr,
                                     "/port=1502", start], stdout=subprocess.DEVNULL, stderr=e,
                                    preexec_fn=end_with_this_test)
        try:
            end = time.monotonic() + DEADLINE
            while "z9runtime: info: ready" not in read_text(err) or (until and not until()):
                self.assertIsNone(proc.poll(), read_text(err))
                self.assertLess(time.monotonic(), end, "%s is not ready" % program)
                time.sleep(0.05)
        finally:
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(timeout=DEADLINE)
        self.assertEqual(rc, 0)
        return read_text(err)

    def test_settings_blocks_are_taken_without_a_word(self):
        checked = 0
        for b in self.blocks:
            if b.lang != "ini" or b.marker == NOT_RUN or b.registry():
                continue
            root = self.fresh_root()
            os.makedirs(os.path.join(root, "host"))
            # A battery memory of its full size: a fresh root's one warning is not about settings.
            with open(os.path.join(root, "host", "battery.bin"), "wb") as f:
                f.write(bytes(65536))
            text = own("\n".join(b.lines) + "\n", os.path.join(root, "tmp"))
            with open(os.path.join(root, "host", "settings.txt"), "w") as f:
                f.write(text)
            said = self.start_runtime(root, "z9simrt" if b.marker == SIMRT else "z9runtime")
            words = [l for l in said.splitlines()
                     if "settings" in l.lower() or "warning" in l or "error" in l]
            self.assertEqual(words, [], "README line %d: the settings block" % b.line)
            checked += 1
        self.assertGreater(checked, 0)

    def test_registry_block_is_a_fresh_roots(self):
        shown = self.one_block(Block.registry)
        root = self.fresh_root()
        self.start_runtime(root)
        self.assertEqual(read_text(os.path.join(root, "host", "registry.txt")),
                         "\n".join(shown.lines) + "\n",
                         "README line %d: the registry of a fresh root" % shown.line)

    def test_status_block_is_the_samples(self):
        shown = self.one_block(lambda b: b.marker == STATUS)
        root = self.fresh_root()
        code = os.path.join(root, "System_Disk", "Orvane")
        os.makedirs(code)
        shutil.copy(os.path.join(BUILD_DIR, "samples", "counter.cod"), os.path.join(code, "z9.cod"))
        status = os.path.join(root, "host", "status.txt")
        lines = []

        def sample_shown():
            # The plug-in library lines follow, empty without a library.
            lines[:] = read_text(status).rstrip("\n").splitlines() if os.path.exists(status) else []
            return len(lines) == len(shown.lines) and "COUNTER" in lines[1]

        self.start_runtime(root, start="/cold", until=sample_shown)
        self.assertEqual([normal(l) for l in lines], [normal(l) for l in shown.lines],
                         "README line %d: status.txt of the sample" % shown.line)

    def test_ready_line_block_is_the_runtimes(self):
        shown = self.one_block(lambda b: b.marker == READY)
        root = self.fresh_root()
        said = self.start_runtime(root, addr=own_address(1))
        ready = [l for l in said.splitlines() if l.startswith("z9runtime: info: ready")]
        self.assertEqual(ready, [own(l, root) for l in shown.lines],
                         "README line %d: the ready line" % shown.line)


if __name__ == "__main__":
    unittest.main()
