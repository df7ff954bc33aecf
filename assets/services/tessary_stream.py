"""Stream rows for a service's own code: one JSON line per row, one file a
UTC day, in streams/<name>/<YYYYMMDD>.jsonl of the deployment folder.

    import sys; sys.path.insert(0, '.tessary')
    import tessary_stream
    tessary_stream.write('prices', {'eur': 1.08})

Each row is appended in one write, so several processes may share a stream.
"""

import datetime
import json
import math
import os
import re
import time

_NAME = re.compile(r'^[a-z0-9][a-z0-9._-]{0,63}$')
_FOLDER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_SWEEP_EVERY = 3600
_swept = {}


def _plain(value):
    """The value as JSON can hold it: anything else as its text."""
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def _number(t):
    text = repr(round(float(t), 3))
    return text[:-2] if text.endswith('.0') else text


def _day(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime('%Y%m%d')


def _sweep(name, folder, keep_days):
    now = time.time()
    if now - _swept.get(name, 0) < _SWEEP_EVERY:
        return
    _swept[name] = now
    oldest = _day(now - keep_days * 86400)
    try:
        for entry in os.listdir(folder):
            day, ext = os.path.splitext(entry)
            if ext == '.jsonl' and len(day) == 8 and day.isdigit() and day < oldest:
                try:
                    os.remove(os.path.join(folder, entry))
                except OSError:
                    pass
    except OSError:
        pass


def write(name, row, t=None, keep_days=7):
    if not isinstance(name, str) or not _NAME.fullmatch(name):
        raise ValueError('a stream name is lowercase letters, digits, ".", "_" and "-": %r' % (name,))
    if t is None:
        t = time.time()
    rest = {k: v for k, v in dict(row or {}).items() if k != 't'}
    line = '{"t":' + _number(t)
    if rest:
        body = json.dumps(_plain(rest), separators=(',', ':'), ensure_ascii=False, default=str)
        line += ',' + body[1:-1]
    line += '}\n'
    folder = os.path.join(_FOLDER, 'streams', name)
    os.makedirs(folder, exist_ok=True)
    fd = os.open(os.path.join(folder, _day(float(t)) + '.jsonl'),
                 os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode('utf-8'))
    finally:
        os.close(fd)
    _sweep(name, folder, keep_days)
