"""The module an app's Python imports: the calling app's id and folder, and
small helpers for files and data inside that folder. The id and folder are
bound per thread by the dispatcher around each call."""

import errno
import os
import secrets
import stat
import threading

_call = threading.local()


def _bind(app_id, folder):
    _call.id = app_id
    _call.dir = folder


def _unbind():
    _call.id = None
    _call.dir = None


def _folder():
    folder = getattr(_call, "dir", None)
    if not folder:
        raise RuntimeError("ostrel is only usable inside a call from the app")
    return folder


def __getattr__(name):
    if name == "id":
        return getattr(_call, "id", None)
    if name == "dir":
        return getattr(_call, "dir", None)
    if name == "data":
        d = os.path.join(_folder(), "data")
        _make_folders(d)
        return d
    raise AttributeError("module 'ostrel' has no attribute %r" % (name,))


def _make_folders(full):
    """Makes the folders from the app's folder down to full, one level at a
    time, never the app's folder itself: one moved away meanwhile (a delete,
    a link change) is not made again around a file; the write fails."""
    base = os.path.realpath(_folder())
    rel = os.path.relpath(os.path.realpath(full), base)
    if rel == os.curdir or rel == os.pardir or rel.startswith(os.pardir + os.sep):
        return
    at = base
    for part in rel.split(os.sep):
        at = os.path.join(at, part)
        try:
            os.mkdir(at)
        except FileExistsError:
            if not os.path.isdir(at):
                raise


def path(*parts):
    """The full path of parts inside the app's folder, links resolved."""
    base = os.path.realpath(_folder())
    joined = os.path.join(*parts) if parts else ""
    full = os.path.realpath(os.path.join(base, joined))
    if full != base and not full.startswith(base.rstrip(os.sep) + os.sep):
        raise ValueError("path escapes the plugin directory: %s" % joined)
    return full


def read(*parts, default=None):
    try:
        with open(path(*parts), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return default


def write(*parts, text):
    """Replaces the file whole: a reader sees the old text or the new one,
    never a part."""
    full = path(*parts)
    folder, name = os.path.split(full)
    _make_folders(folder)
    try:
        mode = stat.S_IMODE(os.stat(full).st_mode)
    except FileNotFoundError:
        mode = None
    if mode is not None and not os.access(full, os.W_OK):
        raise PermissionError(errno.EACCES, "Permission denied", full)
    # Hidden and beside it, so the rename stays on one file system.
    tmp = os.path.join(folder, ".%s.%s.tmp" % (name, secrets.token_hex(6)))
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except PermissionError:
        if mode is None:
            raise
        # A folder closed to new files: its file can still be written in place.
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
        return full
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            if mode is not None:
                os.chmod(tmp, mode)  # an existing file keeps its mode
            f.write(text)
            f.flush()
            try:
                os.fsync(f.fileno())
            except OSError as e:
                # A file system without syncing (a page's Pyodide) still renames.
                if e.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                    raise
        os.replace(tmp, full)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return full


def exists(*parts):
    return os.path.exists(path(*parts))


def db(name="plugin.db"):
    """An SQLite connection to a file in the data folder; the caller commits."""
    # Imported here: in a page's Pyodide without its sqlite3 wheel the rest
    # of this module still serves.
    import sqlite3

    _make_folders(os.path.join(_folder(), "data"))
    conn = sqlite3.connect(path("data", name))
    conn.row_factory = sqlite3.Row
    return conn


def log(*args):
    print(*args, flush=True)
