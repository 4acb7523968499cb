"""The Python module kiv, as installed: reading archives of every method, writing archives that
the command line reads back (and writes byte for byte alike), damage raising kiv.Error.

Run by tests/check-python inside a fresh virtual environment; KIV_BINARY names the program and
KIV_SOURCE_DIR the tree (for the seed archives of every method)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import kiv

KIV = os.environ["KIV_BINARY"]
SEEDS = os.path.join(os.environ["KIV_SOURCE_DIR"], "fuzz", "corpus", "archive_fuzz")
ENV = dict(os.environ, TZ="UTC")


def run_kiv(*args, cwd):
    return subprocess.run([KIV, *args], cwd=cwd, env=ENV, capture_output=True, stdin=subprocess.DEVNULL)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kiv-python-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.environ["TZ"] = "UTC"  # packed local times as the command line's runs have them

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data, mtime=1600000000):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)
        os.utime(self.path(name), (mtime, mtime))


class Reading(Scratch):
    def test_every_method_reads_as_the_command_line_extracts(self):
        methods = set()
        for seed in sorted(os.listdir(SEEDS)):
            with self.subTest(seed=seed):
                out = self.path(seed)
                os.mkdir(out)
                self.assertEqual(run_kiv(f"xqfw={out}", os.path.join(SEEDS, seed), cwd=self.dir).returncode, 0)
                with open(os.path.join(SEEDS, seed), "rb") as f:
                    data = f.read()
                # From the file and from its bytes alike.
                for source in (os.path.join(SEEDS, seed), data):
                    with kiv.open(source) as archive:
                        for member in archive:
                            methods.add(member.method)
                            if member.kind != kiv.FILE:
                                continue
                            got = member.read()
                            self.assertEqual(len(got), member.original)
                            with open(os.path.join(out, member.name), "rb") as f:
                                self.assertEqual(got, f.read(), member.name)
        self.assertTrue({"-kv0-", "-kv1-", "-kv2-", "-kv3-", "-kv4-", "-kv5-", "-kv6-", "-lzs-", "-lz5-", "-kvd-"} <= methods,
                        methods)

    def test_member_fields(self):
        self.write("d/f.txt", b"data\n", 1500000000)
        os.symlink("f.txt", self.path("d/link"))
        self.assertEqual(run_kiv("aU2", "u.kvz", "d", cwd=self.dir).returncode, 0)
        with kiv.open(self.path("u.kvz")) as archive:
            members = {m.name: m for m in archive}
        self.assertEqual(set(members), {"d/", "d/f.txt", "d/link"})
        f = members["d/f.txt"]
        self.assertEqual((f.kind, f.original, f.mtime, f.level, f.os), (kiv.FILE, 5, 1500000000, 2, ord("U")))
        self.assertEqual(f.mode & 0o170000, 0o100000)
        self.assertEqual((f.uid, f.gid), (os.getuid() & 0xFFFF, os.getgid() & 0xFFFF))
        self.assertTrue(members["d/"].is_dir())
        link = members["d/link"]
        self.assertTrue(link.is_symlink())
        self.assertEqual(link.target, "f.txt")
        # A generic member carries no mode or ids.
        self.assertEqual(run_kiv("a", "g.kvz", "d/f.txt", cwd=self.dir).returncode, 0)
        with kiv.open(self.path("g.kvz")) as archive:
            (g,) = list(archive)
        self.assertEqual((g.name, g.mode, g.uid, g.gid, g.target), ("f.txt", None, None, None, None))

    def test_a_member_passed_over_can_no_longer_be_read(self):
        data = kiv_bytes(self, {"a": b"first", "b": b"second"})
        with kiv.open(data) as archive:
            a = next(archive)
            b = next(archive)
            self.assertEqual(b.read(), b"second")
            with self.assertRaises(kiv.Error) as caught:
                a.read()
            self.assertEqual(caught.exception.code, kiv.ERR_ARGUMENT)

    def test_damage_raises_kiv_error(self):
        text = b"".join(b"line %d of a text that compresses\n" % (i % 50) for i in range(2000))
        data = kiv_bytes(self, {"t.txt": text})
        flipped = bytearray(data)
        flipped[len(flipped) // 2] ^= 0x10
        for what, damaged in (("flipped", bytes(flipped)), ("cut", data[: len(data) // 2])):
            with self.subTest(what=what):
                with self.assertRaises(kiv.Error) as caught:
                    with kiv.open(damaged) as archive:
                        for member in archive:
                            member.read()
                self.assertIn(caught.exception.code, (kiv.ERR_DATA, kiv.ERR_TRUNCATED))
                self.assertTrue(str(caught.exception))
        with self.assertRaises(kiv.Error) as caught:
            kiv.open(self.path("missing.kvz"))
        self.assertIn("No such file or directory", caught.exception.message)
        with self.assertRaises(kiv.Error):
            list(kiv.open(b"this is no archive at all, only some text"))


class Example(Scratch):
    def test_the_example_lists_and_extracts_as_the_command_line_does(self):
        example = os.path.join(os.environ["KIV_SOURCE_DIR"], "examples", "kiv_unpack.py")
        seed = os.path.join(SEEDS, "unix_levels12")
        listed = subprocess.run([sys.executable, example, seed], capture_output=True, text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("-kv0- d/f.txt", listed.stdout)
        for who, into in (("kiv", self.path("cli")), ("example", self.path("py"))):
            os.mkdir(into)
            if who == "kiv":
                self.assertEqual(run_kiv(f"xqw={into}", seed, cwd=self.dir).returncode, 0)
            else:
                self.assertEqual(subprocess.run([sys.executable, example, seed, into]).returncode, 0)
        for name in ("d/f.txt", "e/g.txt"):
            with open(self.path("cli", name), "rb") as a, open(self.path("py", name), "rb") as b:
                self.assertEqual(a.read(), b.read())


def kiv_bytes(case, members):
    """An archive of these members written by the module, as bytes."""
    path = case.path("made.kvz")
    with kiv.create(path) as out:
        for name, data in members.items():
            out.add_bytes(name, data, 1600000000)
    with open(path, "rb") as f:
        return f.read()


class Writing(Scratch):
    def test_archives_equal_the_command_lines_and_read_back(self):
        text = b"".join(b"line %d of some text\n" % (i % 41) for i in range(3000))
        self.write("d/text.txt", text)
        self.write("d/one", b"1")
        os.utime(self.path("d"), (1600000000, 1600000000))
        cases = [(6, 1, False, "a"), (5, 2, False, "a2o5"), (0, 0, False, "a0z"), (1, 0, False, "ao"),
                 (6, 2, True, "aU2"), (5, 1, True, "aU1o5")]
        for method, level, unix, letters in cases:
            with self.subTest(letters=letters):
                for name in ("cli.kvz", "py.kvz"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                self.assertEqual(run_kiv(letters, "cli.kvz", "d", cwd=self.dir).returncode, 0)
                with kiv.create(self.path("py.kvz"), method=method, level=level, unix=unix) as out:
                    if unix:
                        out.add(self.path("d"), "d")
                    for name in ("d/one", "d/text.txt"):  # the command line's order: its keys sorted
                        out.add(self.path(name), name if unix else None)
                tested = run_kiv("t", "py.kvz", cwd=self.dir)
                self.assertEqual(tested.returncode, 0, tested.stderr)
                with kiv.open(self.path("py.kvz")) as archive:
                    got = {m.name: m.read() for m in archive if m.kind == kiv.FILE}
                self.assertEqual(got[next(n for n in got if n.endswith("text.txt"))], text)
                with open(self.path("py.kvz"), "rb") as a, open(self.path("cli.kvz"), "rb") as b:
                    self.assertTrue(a.read() == b.read())

    def test_bytes_members_and_the_command_lines_extraction(self):
        with kiv.create(self.path("b.kvz"), unix=True) as out:
            out.add_bytes("dir/data.bin", bytes(range(256)) * 40, mtime=1234567890)
            out.add_bytes("empty", b"")
            out.add_bytes("view", memoryview(b"from a view"))
        out_dir = self.path("x")
        os.mkdir(out_dir)
        got = run_kiv(f"xqw={out_dir}", "b.kvz", cwd=self.dir)
        self.assertEqual(got.returncode, 0, got.stderr)
        with open(os.path.join(out_dir, "dir/data.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(range(256)) * 40)
        self.assertEqual(os.stat(os.path.join(out_dir, "dir/data.bin")).st_mtime, 1234567890)
        self.assertEqual(os.path.getsize(os.path.join(out_dir, "empty")), 0)

    def test_a_member_of_megabytes_reads_back(self):
        data = b"".join(b"%d," % (i * 2654435761 % 1000003) for i in range(400000))
        with kiv.create(self.path("big.kvz")) as out:
            out.add_bytes("big", data)
        with kiv.open(self.path("big.kvz")) as archive:
            (member,) = list(archive)
            with self.assertRaises(kiv.Error):
                member.read()  # the iteration has moved past it
        with kiv.open(self.path("big.kvz")) as archive:
            self.assertTrue(next(archive).read() == data)

    def test_a_member_past_the_first_reads_room_reads_back(self):
        # read() sizes its result from the header up to 64 MiB and grows it past that.
        data = bytes((64 << 20) + 12345)
        with kiv.create(self.path("zeros.kvz")) as out:
            out.add_bytes("zeros", data)
        with kiv.open(self.path("zeros.kvz")) as archive:
            self.assertTrue(next(archive).read() == data)

    def test_an_exception_in_the_block_aborts_and_errors_name_the_file(self):
        with self.assertRaises(ZeroDivisionError):
            with kiv.create(self.path("gone.kvz")) as out:
                out.add_bytes("a", b"a")
                1 / 0
        self.assertEqual(os.listdir(self.dir), [])
        with kiv.create(self.path("kept.kvz")) as out:
            with self.assertRaises(kiv.Error) as caught:
                out.add(self.path("missing"))
            self.assertIn("Cannot access", str(caught.exception))
            out.add_bytes("a", b"a")
            with self.assertRaises(kiv.Error):
                out.add_bytes("A", b"again")  # the same stored name
        self.assertEqual(os.listdir(self.dir), ["kept.kvz"])
        with self.assertRaises(kiv.Error):
            kiv.create(self.path("no/such/dir/x.kvz"))
        with self.assertRaises(kiv.Error):
            kiv.create(self.path("bad.kvz"), method=4)


if __name__ == "__main__":
    unittest.main()
