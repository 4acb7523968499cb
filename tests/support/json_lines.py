#!/usr/bin/env python3
"""Reads JSON Lines strictly and writes each object in a form a C++ test can split.

Standard input must be UTF-8, each line (ended by "\\n") one JSON object with no duplicate key,
numbers integers only, strings free of lone surrogates.  For each object it writes one line per
key, "key<TAB>n" for null, "key<TAB>i<TAB>decimal" for an integer, "key<TAB>s<TAB>hex of the
string's UTF-8", then an empty line.  Anything else: a message on standard error and status 1.
"""
import json
import sys


def refuse(text):
    sys.stderr.write("json_lines: " + text + "\n")
    sys.exit(1)


class Object(list):
    """An object's (key, value) pairs in their order."""


def pairs(items):
    keys = [k for k, _ in items]
    if len(keys) != len(set(keys)):
        refuse("duplicate key in " + repr(keys))
    return Object(items)


def main():
    data = sys.stdin.buffer.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        refuse("not UTF-8: " + str(e))
    if text and not text.endswith("\n"):
        refuse("the last line has no end")
    out = []
    for number, line in enumerate(text.split("\n")[:-1], 1):
        try:
            items = json.loads(line, object_pairs_hook=pairs, parse_float=lambda s: refuse("float " + s),
                               parse_constant=lambda s: refuse("constant " + s))
        except json.JSONDecodeError as e:
            refuse("line %d: %s: %r" % (number, e, line))
        if not isinstance(items, Object):
            refuse("line %d is no object" % number)
        for key, value in items:
            if value is None:
                out.append("%s\tn" % key)
            elif isinstance(value, (bool, list)):
                refuse("line %d: %s is no integer, string or null" % (number, key))
            elif isinstance(value, int):
                out.append("%s\ti\t%d" % (key, value))
            elif isinstance(value, str):
                try:
                    out.append("%s\ts\t%s" % (key, value.encode("utf-8").hex()))
                except UnicodeEncodeError:
                    refuse("line %d: %s holds a lone surrogate" % (number, key))
            else:
                refuse("line %d: %s has an unexpected value" % (number, key))
        out.append("")
    sys.stdout.write("".join(line + "\n" for line in out))


main()
