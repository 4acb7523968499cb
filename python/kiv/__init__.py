"""Reading and writing .kvz archives: the binding of kiv's C library.

    import kiv
    with kiv.open("photos.kvz") as archive:
        for member in archive:
            print(member.name, member.original, member.method)
            data = member.read()          # raises kiv.Error on damage

    with kiv.create("new.kvz", method=6, level=1, unix=False) as out:
        out.add("notes.txt")              # stored as `kiv a` stores it
        out.add_bytes("hello.txt", b"hello\\n")

An archive written here is byte for byte the one the command line writes with the same options.
"""
import os as _os
import time as _time

from . import _kiv

__all__ = ["Error", "Member", "Archive", "Creator", "open", "create", "FILE", "DIRECTORY", "SYMLINK", "ERR_IO",
           "ERR_FORMAT", "ERR_DATA", "ERR_TRUNCATED", "ERR_METHOD", "ERR_NAME", "ERR_ARGUMENT", "ERR_MEMORY",
           "__version__"]

__version__ = _kiv.version()
FILE = _kiv.FILE
DIRECTORY = _kiv.DIRECTORY
SYMLINK = _kiv.SYMLINK
# Error.code is one of these.
ERR_IO, ERR_FORMAT, ERR_DATA, ERR_TRUNCATED = _kiv.ERR_IO, _kiv.ERR_FORMAT, _kiv.ERR_DATA, _kiv.ERR_TRUNCATED
ERR_METHOD, ERR_NAME, ERR_ARGUMENT, ERR_MEMORY = _kiv.ERR_METHOD, _kiv.ERR_NAME, _kiv.ERR_ARGUMENT, _kiv.ERR_MEMORY

Error = _kiv.Error
Error.__module__ = "kiv"
# args are (message, code): the command line's message without "Kiv: ", and the library's code.
Error.message = property(lambda self: self.args[0] if self.args else "")
Error.code = property(lambda self: self.args[1] if len(self.args) > 1 else 0)
Error.__str__ = lambda self: str(self.args[0]) if self.args else ""


class Member:
    """One member of an archive being read.  read() works while it is the current member."""

    __slots__ = ("name", "target", "original", "packed", "method", "crc", "mtime", "mode", "uid", "gid",
                 "level", "os", "kind", "_archive", "_turn")

    def __init__(self, archive, turn, fields):
        for key, value in fields.items():
            setattr(self, key, value)
        self._archive = archive
        self._turn = turn

    def read(self):
        """The member's bytes, with its CRC checked."""
        return self._archive._read(self)

    def is_dir(self):
        return self.kind == DIRECTORY

    def is_symlink(self):
        return self.kind == SYMLINK

    def __repr__(self):
        return f"<kiv.Member {self.name!r} {self.method} {self.original} bytes>"


class Archive:
    """An archive opened for reading: an iterator of its members and a context manager."""

    def __init__(self, source):
        if isinstance(source, (bytes, bytearray, memoryview)):
            self._reader = _kiv.open_memory(source)
        else:
            self._reader = _kiv.open_file(_os.fspath(source))
        self._turn = 0

    def __iter__(self):
        return self

    def __next__(self):
        fields = self._reader.next()
        self._turn += 1
        if fields is None:
            raise StopIteration
        return Member(self, self._turn, fields)

    def _read(self, member):
        if member._turn != self._turn:
            raise Error("Error: the member is no longer the archive's current one", _kiv.ERR_ARGUMENT)
        return self._reader.read()

    def close(self):
        self._reader.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Creator:
    """A new archive being written; put in place by close(), or by leaving its `with` block.
    Leaving the block by an exception aborts it: nothing of it stays."""

    def __init__(self, path, method=6, level=1, unix=False, threads=0):
        self._writer = _kiv.create(_os.fspath(path), method, level, bool(unix), threads)

    def add(self, path, name=None):
        """Adds the file at path, stored as `kiv a` stores it unless a name is given."""
        self._writer.add(_os.fspath(path), None if name is None else _os.fspath(name))

    def add_bytes(self, name, data, mtime=None):
        """Adds bytes as a file named name; mtime in seconds since 1970 (now when None)."""
        self._writer.add_bytes(_os.fspath(name), data, int(_time.time() if mtime is None else mtime))

    def close(self):
        self._writer.close()

    def abort(self):
        self._writer.abort()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
        else:
            self.abort()
        return False


def open(source):
    """Opens an archive: a path, or the archive's bytes."""
    return Archive(source)


def create(path, method=6, level=1, unix=False, threads=0):
    """Starts a new archive at path: method 6, 5, 1 or 0, header level 0 to 2, unix for the UNIX
    form; threads above 1 split a large file among them (the bytes are the same)."""
    return Creator(path, method, level, unix, threads)
