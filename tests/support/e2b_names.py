"""Names under the E2B stand-in's domain (the sandboxes' live views) resolved to its TLS front on
loopback, as from the internet: in the tests' own process (the e2b_live_view fixture), and in a child
program started with the stand-in's child_environment(). Light to import: a child program imports it
before the kit."""
import json
import os
import socket

# Where a child program finds the stand-in's domain and front: [domain, host, port].
FRONT_VARIABLE = "TOLVACU_TEST_E2B_FRONT"
# A folder for the PYTHONPATH of a program that cannot call reach_from_environment() itself: its
# sitecustomize does, as each interpreter starts.
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2b_reach")


def resolving(domain, address):
    """A `socket.getaddrinfo` that answers `address` (host, port) for `domain` and every name under
    it, and leaves other names to the real one."""
    real = socket.getaddrinfo

    def getaddrinfo(host, port, family=0, type=0, proto=0, flags=0):
        name = host.decode() if isinstance(host, bytes) else host
        if name and (name.lower() == domain or name.lower().endswith(f".{domain}")):
            if family not in (0, socket.AF_INET):
                raise socket.gaierror(socket.EAI_FAMILY, "the stand-in's names have IPv4 addresses only")
            kinds = [type] if type else [socket.SOCK_STREAM]
            return [(socket.AF_INET, kind, proto or (socket.IPPROTO_TCP if kind == socket.SOCK_STREAM else 0), "",
                     address) for kind in kinds]
        return real(host, port, family, type, proto, flags)

    return getaddrinfo


def reach_from_environment():
    """In a child program: the live view of the stand-in that FRONT_VARIABLE names becomes reachable
    (nothing changes without it)."""
    if not (value := os.environ.get(FRONT_VARIABLE)):
        return
    domain, host, port = json.loads(value)
    socket.getaddrinfo = resolving(domain, (host, port))
    # uvloop resolves a name by itself, not through socket.getaddrinfo: the SDKs' HTTP connections
    # (anyio's connect_tcp) get the front from anyio's resolution instead, on either loop.
    from anyio._core import _sockets

    anyio_getaddrinfo, own = _sockets.getaddrinfo, socket.getaddrinfo

    async def getaddrinfo(host, port, *, family=0, type=0, proto=0, flags=0):
        name = host.decode() if isinstance(host, bytes) else host
        if name and (name.lower() == domain or name.lower().endswith(f".{domain}")):
            return own(host, port, family, type, proto, flags)
        return await anyio_getaddrinfo(host, port, family=family, type=type, proto=proto, flags=flags)

    _sockets.getaddrinfo = getaddrinfo
