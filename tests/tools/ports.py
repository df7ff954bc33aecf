"""A free loopback port for a program a test starts."""

import random
import socket


def free_port():
    # Below the range the system hands out for outgoing connections: a port
    # it picks for port 0 may be taken as a connection's own end between the
    # pick and the program's bind, or between one copy's end and the next.
    for _ in range(500):
        port = random.randint(10000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port below 32000")
