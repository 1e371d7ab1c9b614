"""Loopback ports for the servers the tests start."""
import socket


def free_port():
    """A loopback port that nothing listens on now (someone else may take it before it is bound)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
