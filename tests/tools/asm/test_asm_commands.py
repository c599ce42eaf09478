#!/usr/bin/env python3
"""The z9img and z9dis commands: files in and out, errors with their line."""
import os
import subprocess
import sys
import tempfile

BIN = os.environ.get("Z9_BIN_DIR", "build/rel/bin")
SRC = os.environ.get("Z9_SOURCE_DIR", ".")


def run(*args):
    return subprocess.run([os.path.join(BIN, args[0]), *args[1:]], capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        sample = os.path.join(SRC, "samples", "counter.z9s")
        image = os.path.join(tmp, "counter.cod")
        r = run("z9img", sample, "-o", image)
        if r.returncode != 0 or not os.path.getsize(image):
            failures.append("z9img sample: %d %s" % (r.returncode, r.stderr))
        text = os.path.join(tmp, "counter.z9s")
        r = run("z9dis", image, "-o", text)
        if r.returncode != 0:
            failures.append("z9dis: %d %s" % (r.returncode, r.stderr))
        again = os.path.join(tmp, "again.cod")
        r = run("z9img", text, "-o", again)
        if r.returncode != 0 or open(image, "rb").read() != open(again, "rb").read():
            failures.append("round trip through files differs: %s" % r.stderr)
        r = run("z9dis", image)
        if r.returncode != 0 or "ADD_DINT" not in r.stdout:
            failures.append("z9dis to standard output: %s" % r.stdout[:200])

        bad = os.path.join(tmp, "bad.z9s")
        with open(bad, "w") as f:
            f.write("var a : DINT\nprogram p\n  ADD_DINT a, a\n  FROB\nEND_PROGRAM\n")
        out = os.path.join(tmp, "bad.cod")
        r = run("z9img", bad, "-o", out)
        lines = r.stderr.splitlines()
        if r.returncode != 1 or os.path.exists(out) or len(lines) != 2 \
                or not lines[0].startswith(bad + ":3: ") or not lines[1].startswith(bad + ":4: "):
            failures.append("errors: %d %r" % (r.returncode, r.stderr))

        junk = os.path.join(tmp, "junk.cod")
        with open(junk, "wb") as f:
            f.write(b"\x01\x00\x00\x00" + b"\xff" * 100)
        r = run("z9dis", junk)
        if r.returncode != 1 or "junk.cod" not in r.stderr:
            failures.append("z9dis of junk: %d %r" % (r.returncode, r.stderr))
        r = run("z9img", os.path.join(tmp, "missing.z9s"))
        if r.returncode != 1 or "cannot read" not in r.stderr:
            failures.append("missing input: %d %r" % (r.returncode, r.stderr))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
