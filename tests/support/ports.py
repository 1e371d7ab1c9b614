"""Loopback ports for the servers the tests start."""
import contextlib
import socket


def free_port():
    """A loopback port that nothing listens on now (someone else may take it before it is bound)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def refusing_port():
    """A loopback port that refuses every connection while the block runs: bound and never listened
    on, so that no other process of the machine can take it meanwhile."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@contextlib.contextmanager
def silent_port():
    """A loopback port that takes connections (the system's backlog accepts them) and never answers
    while the block runs: a page asked of it stays loading."""
    with socket.create_server(("127.0.0.1", 0), backlog=16) as s:
        yield s.getsockname()[1]
