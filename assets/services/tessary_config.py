"""The deployment's settings for a service's own code: config.json of the
deployment folder, read again whenever it changes, so a saved setting takes
effect without a restart.

    import sys; sys.path.insert(0, '.tessary')
    import tessary_config
    limit = tessary_config.value('limit', 10)
"""

import json
import os

_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'config.json')
_seen = None
_values = {}


def get():
    global _seen, _values
    try:
        stamp = os.stat(_PATH).st_mtime_ns
    except OSError:
        return {}
    if stamp != _seen:
        try:
            with open(_PATH, encoding='utf-8') as f:
                values = json.load(f)
        except (OSError, ValueError):
            # Half written by the hub: the last good settings stand.
            return dict(_values)
        if isinstance(values, dict):
            _values = values
            _seen = stamp
    return dict(_values)


def value(key, default=None):
    return get().get(key, default)
