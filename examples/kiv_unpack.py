#!/usr/bin/env python3
"""kiv_unpack.py: lists a .kvz archive, or extracts its files into a directory.

    kiv_unpack.py ARCHIVE          lists the members: size, method, name
    kiv_unpack.py ARCHIVE DIR      extracts files and directories into DIR

Needs the module kiv (pip install ./python).  A sketch of its use: names that would leave DIR
are skipped, links are not made."""
import os
import sys

import kiv


def safe(name):
    return name and not name.startswith("/") and ".." not in name.split("/")


def main(argv):
    if len(argv) not in (2, 3):
        print(f"usage: {argv[0]} ARCHIVE [DIR]", file=sys.stderr)
        return 2
    failed = False
    try:
        with kiv.open(argv[1]) as archive:
            for member in archive:
                if len(argv) == 2:
                    link = f" -> {member.target}" if member.target else ""
                    print(f"{member.original:10} {member.method} {member.name}{link}")
                    continue
                if member.is_symlink() or not safe(member.name):
                    print(f"kiv_unpack: skipped {member.name}", file=sys.stderr)
                    continue
                path = os.path.join(argv[2], member.name)
                if member.is_dir():
                    os.makedirs(path, exist_ok=True)
                    continue
                os.makedirs(os.path.dirname(path), exist_ok=True)
                try:
                    data = member.read()
                except kiv.Error as e:
                    print(f"kiv_unpack: {member.name}: {e}", file=sys.stderr)
                    failed = True
                    continue
                with open(path, "wb") as f:
                    f.write(data)
    except kiv.Error as e:
        print(f"kiv_unpack: {e}", file=sys.stderr)
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
