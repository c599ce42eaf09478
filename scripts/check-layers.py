#!/usr/bin/env python3
"""Checks the floors of the source tree from the code's own #include lines.

Each folder may include headers of its own floor and of the floors below it;
the subsystems of floor 3 stand side by side and reach one another only
through entry points that the shell fills, so none includes another. Prints
every offending line as FILE:LINE and exits 1 when there is one.
"""
import pathlib
import re
import sys

# folder -> floor. Keep in step with the README's layout table.
FLOORS = {
    "platform": 1,
    "kernel": 2,
    "stdlib": 3, "modbus": 3, "io": 3, "addons": 3, "redundancy": 3,
    "shell": 4,
    "tools": 5, "bench": 5, "fuzz": 5, "tests": 5,
}
# Pairs of floor-3 subsystems where one may include the other: none.
SIBLINGS_ALLOWED = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    bad = 0
    for folder, floor in FLOORS.items():
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c", ".cc") or "build" in path.relative_to(root).parts[:1]:
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1).split("/")[0]
                if target not in FLOORS or target == folder:
                    continue
                other = FLOORS[target]
                why = None
                if other > floor:
                    why = f"{target}/ is on floor {other}, above {folder}/ on floor {floor}"
                elif other == floor and floor == 3 and (folder, target) not in SIBLINGS_ALLOWED:
                    why = f"{target}/ is a sibling subsystem of {folder}/"
                if why:
                    print(f"{path.relative_to(root)}:{number}: includes \"{m.group(1)}\": {why}")
                    bad += 1
    if bad:
        print(f"check-layers: {bad} include(s) against the floors", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
