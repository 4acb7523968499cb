/* kiv._kiv: the CPython binding of the C library (kiv.h).  Two types, Reader and Writer, each
 * owning one handle; the package kiv builds its classes on them.  The interpreter lock is let go
 * while the library decodes, encodes or writes; a handle is never used by two threads at once
 * (a second caller meets kiv.Error). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string.h>

#include "kiv.h"

/* Turns library handles into Python objects and library failures into one exception type. A handle
   comes from a module function, sits in its object until close or deallocation, and is used by
   methods that set busy, let the interpreter lock go for the library call, take it back and clear
   busy. Busy is read and written only with the lock held, so it needs no lock of its own. Failures
   go through raise_with, which returns NULL so that callers can return its result directly. The
   library keeps its message per thread, so it is fetched on the thread whose call failed. */
static PyObject *KivError;

/* Raises kiv.Error(message, code). */
static PyObject *raise_with(const char *message, int code) {
    /* The tuple becomes the exception's args, so Python code reads the message at args[0] and the
       code at args[1]. If it cannot be built, the exception Py_BuildValue has set stands instead,
       and NULL is still right to return. */
    PyObject *args = Py_BuildValue("(si)", message, code);
    if (args) {
        PyErr_SetObject(KivError, args);
        Py_DECREF(args);
    }
    return NULL;
}

/* kiv.Error for the library's last failure. */
static PyObject *raise_error(int code) { return raise_with(kiv_last_error(), code); }

/* For misuse caught here, before the library is called; kiv_last_error would hold no message for
   it. */
static PyObject *raise_usage(const char *text) { return raise_with(text, KIV_ERR_ARGUMENT); }

/* Whether a handle may be used now: open, and not in use by another thread. */
static int handle_ready(const void *handle, int busy) {
    /* A result of 0 means the exception is already set, so callers just return NULL. */
    if (!handle) {
        raise_usage("Error: the archive is closed");
        return 0;
    }
    if (busy) {
        raise_usage("Error: the archive is in use by another thread");
        return 0;
    }
    return 1;
}

/* --- Reader */

typedef struct {
    PyObject_HEAD
    kiv_reader *reader;
    Py_buffer view; /* the bytes of an archive in memory, held while the reader lives */
    int has_view;
    int busy;
    /* Set by next and read by read, only to choose the first buffer size; the data may be longer
       or shorter. */
    unsigned long long original; /* the current member's size, as its header says */
} ReaderObject;

/* The reader goes before the view, because the library may use the archive's bytes until
   kiv_reader_close. Clearing the pointer and the flag lets this run again, as it does when a
   closed object is deallocated. */
static void reader_release(ReaderObject *self) {
    if (self->reader) {
        kiv_reader_close(self->reader);
        self->reader = NULL;
    }
    if (self->has_view) {
        PyBuffer_Release(&self->view);
        self->has_view = 0;
    }
}

/* Busy is not checked: a running method's caller holds a reference to the object, so it cannot get
   here during a library call. */
static void Reader_dealloc(ReaderObject *self) {
    reader_release(self);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static int reader_ready(ReaderObject *self) { return handle_ready(self->reader, self->busy); }

/* The next member as a dict, or None at the end. */
static PyObject *Reader_next(ReaderObject *self, PyObject *unused) {
    (void)unused;
    if (!reader_ready(self)) return NULL;
    const kiv_entry *e;
    self->busy = 1;
    Py_BEGIN_ALLOW_THREADS
    e = kiv_reader_next(self->reader);
    Py_END_ALLOW_THREADS
    self->busy = 0;
    /* Copied because the entry is the library's; at the end or on an error it becomes 0. */
    self->original = e ? e->original : 0;
    /* NULL stands for both the end and a failure, and only the status tells them apart. */
    if (!e) {
        const int status = kiv_reader_status(self->reader);
        if (status != KIV_OK) return raise_error(status);
        Py_RETURN_NONE;
    }
    /* Uses the file system encoding and its error handler, the counterpart of the
       PyUnicode_FSConverter calls that take names in. */
    PyObject *name = PyUnicode_DecodeFSDefault(e->name);
    /* None is taken as a new reference here and below, so that the cleanup can drop all five
       values alike, whichever branch made them. */
    PyObject *target = e->target ? PyUnicode_DecodeFSDefault(e->target) : Py_NewRef(Py_None);
    PyObject *mode = e->has_mode ? PyLong_FromUnsignedLong(e->mode) : Py_NewRef(Py_None);
    PyObject *uid = e->has_ids ? PyLong_FromUnsignedLong(e->uid) : Py_NewRef(Py_None);
    PyObject *gid = e->has_ids ? PyLong_FromUnsignedLong(e->gid) : Py_NewRef(Py_None);
    PyObject *d = NULL;
    /* The "O" items take references of their own, so the five locals are dropped below whether or
       not the dict was made. The casts match the widths that "K" and "L" read from the variable
       arguments, where nothing is converted. */
    if (name && target && mode && uid && gid)
        d = Py_BuildValue("{s:O,s:O,s:K,s:K,s:s,s:I,s:L,s:O,s:O,s:O,s:i,s:i,s:i}", "name", name, "target", target,
                          "original", (unsigned long long)e->original, "packed", (unsigned long long)e->packed,
                          "method", e->method, "crc", e->crc, "mtime", (long long)e->mtime, "mode", mode, "uid",
                          uid, "gid", gid, "level", e->level, "os", e->os, "kind", e->kind);
    Py_XDECREF(name);
    Py_XDECREF(target);
    Py_XDECREF(mode);
    Py_XDECREF(uid);
    Py_XDECREF(gid);
    return d;
}

/* The current member's bytes, whole, read straight into the bytes object that is returned.  It
 * starts at the size the header gives (at most READ_FIRST, so that a header alone cannot make the
 * reader take memory that no data fills) with room for the read that meets the end, and grows
 * while the data runs on. */
#define READ_ROOM 65536
#define READ_FIRST ((size_t)64 << 20)
static PyObject *Reader_read(ReaderObject *self, PyObject *unused) {
    (void)unused;
    if (!reader_ready(self)) return NULL;
    /* A header size of 100000 gives 165536 bytes: once the data is in, 65536 are still free, and
       the read that returns 0 needs no resize. A header size above 64 MiB starts at 64 MiB plus
       the room. */
    size_t capacity = (self->original < READ_FIRST ? (size_t)self->original : READ_FIRST) + READ_ROOM;
    PyObject *bytes = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)capacity);
    if (!bytes) return NULL;
    size_t size = 0;
    long long n;
    /* Stays set over the whole loop, since the lock is let go at each turn and another thread
       could otherwise move the reader on between two reads. */
    self->busy = 1;
    for (;;) {
        /* Keeps at least READ_ROOM bytes free before a read. A request for 0 bytes would return 0
           and look like the member's end. */
        if (capacity - size < READ_ROOM) {
            /* Resizing in place is allowed only because no other code has seen the object yet; the
               same holds for writing into it without the lock. */
            if (_PyBytes_Resize(&bytes, (Py_ssize_t)(capacity * 2)) != 0) {
                self->busy = 0;
                return NULL; /* bytes is gone, MemoryError set */
            }
            capacity *= 2;
        }
        /* Worked out anew at each turn, because a resize may move the object. */
        char *at = PyBytes_AS_STRING(bytes) + size;
        const size_t room = capacity - size;
        Py_BEGIN_ALLOW_THREADS
        n = kiv_reader_read(self->reader, at, room);
        Py_END_ALLOW_THREADS
        if (n <= 0) break;
        size += (size_t)n;
    }
    self->busy = 0;
    /* The CRC is checked only at the member's end, so a mismatch shows after the bytes have
       arrived; they are dropped and the caller gets the exception alone. */
    if (n < 0) {
        Py_DECREF(bytes);
        return raise_error(kiv_reader_status(self->reader));
    }
    /* Cuts off the unused room; on failure the object is already freed and the exception set. */
    if (_PyBytes_Resize(&bytes, (Py_ssize_t)size) != 0) return NULL;
    return bytes;
}

static PyObject *Reader_close(ReaderObject *self, PyObject *unused) {
    (void)unused;
    /* Tests busy alone instead of calling reader_ready, so closing a closed reader does nothing
       and raises nothing. */
    if (self->busy) return raise_usage("Error: the archive is in use by another thread");
    reader_release(self);
    Py_RETURN_NONE;
}

static PyMethodDef Reader_methods[] = {
    {"next", (PyCFunction)Reader_next, METH_NOARGS, "The next member's fields as a dict, or None at the end."},
    {"read", (PyCFunction)Reader_read, METH_NOARGS, "The current member's bytes."},
    {"close", (PyCFunction)Reader_close, METH_NOARGS, "Closes the archive."},
    {NULL, NULL, 0, NULL},
};

/* There is no tp_new, and a static type based directly on object does not inherit one, so Python
   code cannot call the type to make a reader without a handle. */
static PyTypeObject ReaderType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "kiv._kiv.Reader",
    .tp_basicsize = sizeof(ReaderObject),
    .tp_dealloc = (destructor)Reader_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A reader of one archive (made by open_file or open_memory).",
    .tp_methods = Reader_methods,
};

static PyObject *open_file(PyObject *module, PyObject *arg) {
    (void)module;
    PyObject *path = NULL;
    /* Accepts str, bytes or a path-like object and gives a new reference to a bytes object; p
       points into it, so it is dropped only after the open returns. */
    if (!PyUnicode_FSConverter(arg, &path)) return NULL;
    ReaderObject *self = PyObject_New(ReaderObject, &ReaderType);
    if (!self) {
        Py_DECREF(path);
        return NULL;
    }
    /* PyObject_New leaves the fields after the object head unset, so those that deallocation reads
       must be filled before the object can be dropped. */
    self->has_view = 0;
    self->busy = 0;
    self->original = 0;
    const char *p = PyBytes_AS_STRING(path);
    Py_BEGIN_ALLOW_THREADS
    self->reader = kiv_reader_open(p);
    Py_END_ALLOW_THREADS
    Py_DECREF(path);
    /* With no reader there is no status to ask for, so the code is fixed here while the message is
       the library's. Dropping the object first makes no library call, as its handle is NULL, so
       the message is still there. */
    if (!self->reader) {
        Py_DECREF(self);
        return raise_error(KIV_ERR_IO);
    }
    return (PyObject *)self;
}

static PyObject *open_memory(PyObject *module, PyObject *arg) {
    (void)module;
    ReaderObject *self = PyObject_New(ReaderObject, &ReaderType);
    if (!self) return NULL;
    /* Set before the buffer is requested, since a failure there deallocates the object, which
       looks at reader and has_view. */
    self->reader = NULL;
    self->busy = 0;
    self->has_view = 0;
    self->original = 0;
    if (PyObject_GetBuffer(arg, &self->view, PyBUF_SIMPLE) != 0) {
        Py_DECREF(self);
        return NULL;
    }
    /* From here on deallocation releases the view, also when the open below fails. */
    self->has_view = 1;
    self->reader = kiv_reader_open_memory(self->view.buf, (size_t)self->view.len);
    if (!self->reader) {
        Py_DECREF(self);
        return raise_error(KIV_ERR_FORMAT);
    }
    return (PyObject *)self;
}

/* --- Writer */

typedef struct {
    PyObject_HEAD
    kiv_writer *writer;
    int busy;
} WriterObject;

static void Writer_dealloc(WriterObject *self) {
    /* A writer dropped without close() made nothing. */
    if (self->writer) kiv_writer_abort(self->writer);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static int writer_ready(WriterObject *self) { return handle_ready(self->writer, self->busy); }

static PyObject *Writer_add(WriterObject *self, PyObject *args) {
    PyObject *path_arg, *name_arg = Py_None;
    if (!PyArg_ParseTuple(args, "O|O", &path_arg, &name_arg)) return NULL;
    if (!writer_ready(self)) return NULL;
    PyObject *path = NULL, *name = NULL;
    if (!PyUnicode_FSConverter(path_arg, &path)) return NULL;
    /* A name of None stays NULL, which tells the library to derive the stored name from path. */
    if (name_arg != Py_None && !PyUnicode_FSConverter(name_arg, &name)) {
        Py_DECREF(path);
        return NULL;
    }
    const char *p = PyBytes_AS_STRING(path);
    const char *n = name ? PyBytes_AS_STRING(name) : NULL;
    int code;
    self->busy = 1;
    Py_BEGIN_ALLOW_THREADS
    code = kiv_writer_add_file(self->writer, p, n);
    Py_END_ALLOW_THREADS
    self->busy = 0;
    /* The two strings lie inside these objects, so they are released only after the call. */
    Py_DECREF(path);
    Py_XDECREF(name);
    if (code != KIV_OK) return raise_error(code);
    Py_RETURN_NONE;
}

static PyObject *Writer_add_bytes(WriterObject *self, PyObject *args) {
    PyObject *name_arg;
    Py_buffer data;
    long long mtime;
    /* "y*" holds the caller's buffer in place while the lock is let go; each way out from here on
       has to release it. */
    if (!PyArg_ParseTuple(args, "Oy*L", &name_arg, &data, &mtime)) return NULL;
    PyObject *name = NULL;
    /* If the writer is not ready, the converter is not run and name is still NULL, so only the
       buffer needs releasing. */
    if (!writer_ready(self) || !PyUnicode_FSConverter(name_arg, &name)) {
        PyBuffer_Release(&data);
        return NULL;
    }
    const char *n = PyBytes_AS_STRING(name);
    int code;
    self->busy = 1;
    Py_BEGIN_ALLOW_THREADS
    code = kiv_writer_add_memory(self->writer, n, data.buf, (size_t)data.len, (int64_t)mtime);
    Py_END_ALLOW_THREADS
    self->busy = 0;
    Py_DECREF(name);
    PyBuffer_Release(&data);
    if (code != KIV_OK) return raise_error(code);
    Py_RETURN_NONE;
}

static PyObject *Writer_close(WriterObject *self, PyObject *unused) {
    (void)unused;
    if (!writer_ready(self)) return NULL;
    /* The handle is detached before the lock is let go, so another thread finds the archive closed
       and deallocation has nothing to abort. The library frees the writer even when closing fails,
       so a failed close cannot be tried again. */
    kiv_writer *w = self->writer;
    self->writer = NULL;
    int code;
    Py_BEGIN_ALLOW_THREADS
    code = kiv_writer_close(w);
    Py_END_ALLOW_THREADS
    if (code != KIV_OK) return raise_error(code);
    Py_RETURN_NONE;
}

static PyObject *Writer_abort(WriterObject *self, PyObject *unused) {
    (void)unused;
    /* After close the handle is NULL, which kiv_writer_abort allows, so aborting then has no
       effect. */
    if (self->busy) return raise_usage("Error: the archive is in use by another thread");
    kiv_writer_abort(self->writer);
    self->writer = NULL;
    Py_RETURN_NONE;
}

static PyMethodDef Writer_methods[] = {
    {"add", (PyCFunction)Writer_add, METH_VARARGS, "add(path, name=None): adds a file."},
    {"add_bytes", (PyCFunction)Writer_add_bytes, METH_VARARGS, "add_bytes(name, data, mtime): adds bytes."},
    {"close", (PyCFunction)Writer_close, METH_NOARGS, "Finishes the archive and puts it in place."},
    {"abort", (PyCFunction)Writer_abort, METH_NOARGS, "Removes everything the writer made."},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject WriterType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "kiv._kiv.Writer",
    .tp_basicsize = sizeof(WriterObject),
    .tp_dealloc = (destructor)Writer_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A writer of one new archive (made by create).",
    .tp_methods = Writer_methods,
};

static PyObject *create(PyObject *module, PyObject *args) {
    (void)module;
    PyObject *path_arg;
    kiv_write_options o;
    /* Runs before the parsing, so that threads keeps the library's default when the optional
       argument is left out. */
    kiv_write_options_init(&o);
    if (!PyArg_ParseTuple(args, "Oiip|i", &path_arg, &o.method, &o.level, &o.unix_form, &o.threads)) return NULL;
    PyObject *path = NULL;
    if (!PyUnicode_FSConverter(path_arg, &path)) return NULL;
    WriterObject *self = PyObject_New(WriterObject, &WriterType);
    if (!self) {
        Py_DECREF(path);
        return NULL;
    }
    self->busy = 0;
    const char *p = PyBytes_AS_STRING(path);
    Py_BEGIN_ALLOW_THREADS
    self->writer = kiv_writer_open(p, &o);
    Py_END_ALLOW_THREADS
    Py_DECREF(path);
    /* As in open_file, the code is fixed because no handle exists to ask, and the message is the
       library's. */
    if (!self->writer) {
        Py_DECREF(self);
        return raise_error(KIV_ERR_IO);
    }
    return (PyObject *)self;
}

static PyObject *version(PyObject *module, PyObject *unused) {
    (void)module;
    (void)unused;
    return PyUnicode_FromString(kiv_version());
}

static PyMethodDef module_methods[] = {
    {"open_file", open_file, METH_O, "open_file(path) -> Reader"},
    {"open_memory", open_memory, METH_O, "open_memory(bytes) -> Reader"},
    {"create", create, METH_VARARGS, "create(path, method, level, unix[, threads]) -> Writer"},
    {"version", version, METH_NOARGS, "The library's version."},
    {NULL, NULL, 0, NULL},
};

/* The size of -1 says that the module keeps its state in globals, here KivError and the two static
   types. */
static struct PyModuleDef kiv_module = {
    PyModuleDef_HEAD_INIT, "_kiv", "The binding of the kiv C library.", -1, module_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__kiv(void) {
    /* Fills in the inherited slots, which must happen before an object of either type is made. The
       types are not added to the module, so readers and writers come from its functions. */
    if (PyType_Ready(&ReaderType) < 0 || PyType_Ready(&WriterType) < 0) return NULL;
    PyObject *m = PyModule_Create(&kiv_module);
    if (!m) return NULL;
    KivError = PyErr_NewExceptionWithDoc("kiv.Error", "A failure of the kiv library: args are (message, code).",
                                         NULL, NULL);
    /* PyModule_AddObject takes over the reference it is given, so it gets an extra one and
       KivError keeps its own for raise_with. */
    if (!KivError || PyModule_AddObject(m, "Error", Py_NewRef(KivError)) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    static const struct {
        const char *name;
        int value;
    } constants[] = {
        {"FILE", KIV_FILE},           {"DIRECTORY", KIV_DIRECTORY},     {"SYMLINK", KIV_SYMLINK},
        {"ERR_IO", KIV_ERR_IO},       {"ERR_FORMAT", KIV_ERR_FORMAT},   {"ERR_DATA", KIV_ERR_DATA},
        {"ERR_TRUNCATED", KIV_ERR_TRUNCATED}, {"ERR_METHOD", KIV_ERR_METHOD}, {"ERR_NAME", KIV_ERR_NAME},
        {"ERR_ARGUMENT", KIV_ERR_ARGUMENT},   {"ERR_MEMORY", KIV_ERR_MEMORY},
    };
    for (size_t i = 0; i < sizeof constants / sizeof constants[0]; ++i)
        if (PyModule_AddIntConstant(m, constants[i].name, constants[i].value) < 0) {
            Py_DECREF(m);
            return NULL;
        }
    return m;
}
