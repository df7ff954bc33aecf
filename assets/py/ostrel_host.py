"""Finds and calls an app's function and describes what happened as one
JSON answer. The module cache and the module search path are shared by every
thread of the process and guarded by one lock."""

import importlib.util
import io
import json
import os
import sys
import threading
import time
import types

import ostrel

_lock = threading.RLock()
_loaded = {}  # entry path -> (file stamp, module)
_on_path = set()  # app folders already put on the search path
_takes = {}  # function -> whether it takes the args; emptied at each load
_real = {}  # app folder -> its "_components" folder, links resolved

# Made once: json.dumps with options other than the defaults builds a new
# encoder at every call.
_result_encoder = json.JSONEncoder(allow_nan=False)
_text_encoder = json.JSONEncoder(default=str)

_STDOUT_KEEP = 4000
_TRACE_FRAMES = 6
_HERE = os.path.abspath(__file__)


_NO_ARGS = object()

# The code flags of *args and **kwargs.
_CO_VARARGS = 0x04
_CO_VARKEYWORDS = 0x08


def protocol_streams():
    """The calls' input and the answers' output of a runner, on descriptors
    of their own that no child inherits: a program a function starts reads
    nothing and writes to standard error, so it never puts a line among the
    answers or takes a call meant for the next function."""
    requests = os.fdopen(os.dup(0), "r", encoding=sys.stdin.encoding, errors=sys.stdin.errors)
    answers = os.fdopen(os.dup(1), "w", encoding=sys.stdout.encoding, errors=sys.stdout.errors)
    nothing = os.open(os.devnull, os.O_RDONLY)
    os.dup2(nothing, 0)
    os.close(nothing)
    os.dup2(2, 1)
    sys.stdin = open(os.devnull, encoding="utf-8")
    sys.stdout = sys.stderr
    return requests, answers


def call(app_id, folder, entry, function, args_text, parsed=_NO_ARGS):
    """The answer for one call, as JSON text. A caller that has already
    parsed the args passes them as `parsed` (args_text is then unused)."""
    start = time.monotonic()
    buf = io.StringIO()
    if parsed is not _NO_ARGS:
        args = parsed
    else:
        try:
            args = json.loads(args_text)
        except Exception as e:
            return json.dumps({"ok": False, "error": "arguments were not valid JSON: %s" % e})

    parts = []
    ostrel._bind(app_id, folder)
    try:
        module = _load(folder, entry)
        with _lock:
            _own_components(folder)
        # Private and special names are the module's own, as in the listing.
        fn = getattr(module, function, None) if function and not function.startswith("_") else None
        if fn is None or not callable(fn):
            raise AttributeError("%s defines no function %r. It defines: %s"
                                 % (entry, function, _public_names(module)))
        out, err = sys.stdout, sys.stderr
        sys.stdout = sys.stderr = buf
        try:
            result = fn(args) if _takes_args(fn) else fn()
        finally:
            sys.stdout, sys.stderr = out, err
        # Written once: the check that it is JSON is also its text.
        result_text = _result_encoder.encode(result)
        parts.append('"ok": true')
        parts.append('"result": ' + result_text)
    except BaseException as e:
        if isinstance(e, KeyboardInterrupt):
            raise
        parts.append('"ok": false')
        parts.append('"error": ' + _dumps("%s: %s" % (type(e).__name__, e)))
        parts.append('"traceback": ' + _dumps(_traceback(e)))
    finally:
        ostrel._unbind()

    out = buf.getvalue().strip()
    if out:
        parts.append('"stdout": ' + _dumps(out[-_STDOUT_KEEP:]))
    parts.append('"ms": %d' % int((time.monotonic() - start) * 1000))
    return "{" + ", ".join(parts) + "}"


def _dumps(value):
    return _text_encoder.encode(value)


def _takes_args(fn):
    try:
        return _takes[fn]
    except (KeyError, TypeError):
        pass
    takes = _plain_takes(fn)
    if takes is None:
        # Importing inspect costs about 10 ms of the process's start: only
        # when needed.
        import inspect
        try:
            takes = len(inspect.signature(fn).parameters) > 0
        except (TypeError, ValueError):
            takes = True
    try:
        _takes[fn] = takes
    except TypeError:  # not hashable: asked again next time
        pass
    return takes


def _plain_takes(fn):
    """Whether a plain function takes parameters, read from its code as
    inspect.signature would count them; None for anything else."""
    if type(fn) is not types.FunctionType or hasattr(fn, "__wrapped__") or hasattr(fn, "__signature__"):
        return None
    code = fn.__code__
    varargs = code.co_flags & (_CO_VARARGS | _CO_VARKEYWORDS)
    return code.co_argcount + code.co_kwonlyargcount > 0 or varargs != 0


def _public_names(module):
    names = sorted(n for n, v in vars(module).items() if not n.startswith("_") and callable(v))
    return ", ".join(names) if names else "(nothing)"


def _traceback(e):
    tb = e.__traceback__
    # The dispatcher's own frames and the import machinery tell the app's
    # author nothing; the frames start at the app's code.
    while tb is not None and _plumbing(tb.tb_frame.f_code.co_filename):
        tb = tb.tb_next
    import traceback  # only an error needs it

    return "".join(traceback.format_exception(type(e), e, tb, limit=_TRACE_FRAMES))


def _plumbing(filename):
    return os.path.abspath(filename) == _HERE or filename.startswith("<frozen importlib")


def _load(folder, entry):
    path = os.path.join(folder, entry)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise FileNotFoundError("this plugin has no %s — write one before calling into it" % entry) from None
    # The inode and size catch a rewrite that lands within the clock's tick.
    stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
    with _lock:
        hit = _loaded.get(path)
        if hit is not None and hit[0] == stamp:
            return hit[1]
        if folder not in _on_path:
            _front(folder)
            _on_path.add(folder)
        _own_components(folder)
        base = os.path.basename(os.path.normpath(folder)).replace("-", "_").replace(".", "_")
        name = "ostrel_%s_%d" % (base, st.st_mtime_ns // 1000000)
        spec = importlib.util.spec_from_file_location(name, path)
        if spec is None or spec.loader is None:
            raise ImportError("cannot load %s" % entry)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            sys.modules.pop(name, None)
            raise
        if hit is not None and hit[1].__name__ != name:
            sys.modules.pop(hit[1].__name__, None)
        _loaded[path] = (stamp, module)
        _takes.clear()
        return module


def _front(folder):
    if sys.path and sys.path[0] == folder:
        return
    while folder in sys.path:
        sys.path.remove(folder)
    sys.path.insert(0, folder)


def _own_components(folder):
    """Drops pinned components loaded from anywhere but this app's own
    "_components" folder, and puts the app's folder first on the path."""
    # A submodule is never loaded without its package, so without the
    # package there is nothing to look through.
    if "_components" in sys.modules:
        own = _real.get(folder)
        if own is None:
            own = _real[folder] = os.path.join(os.path.realpath(folder), "_components")
        for name in list(sys.modules):
            if name != "_components" and not name.startswith("_components."):
                continue
            if not _inside(sys.modules.get(name), own):
                sys.modules.pop(name, None)
    _front(folder)


def _inside(module, own):
    if module is None:
        return False
    places = []
    f = getattr(module, "__file__", None)
    if f:
        places.append(f)
    else:
        places.extend(getattr(module, "__path__", None) or [])
    if not places:
        return False
    for p in places:
        real = os.path.realpath(p)
        if real != own and not real.startswith(own + os.sep):
            return False
    return True
