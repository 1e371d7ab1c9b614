"""Sandbox ids gone wrong in a loopback service's answers: what the E2B and OpenSandbox stand-ins share."""


class MisnamedAnswers:
    """A stand-in that can answer with other ids than its sandboxes' own. The service holds `_lock` and
    `_misnamed` (a dict, emptied by its reset), passes each answer through `_as_answered`, and says with
    `_renamed(route, payload, name)` where its create, list and snapshot answers hold the ids."""

    def misname(self, route, name):
        """From now on, until `reset`, the answers of `route` ("create" or "list") give each sandbox
        the id `name(its id)` instead of its own, or those of "snapshot" (a snapshot's create) give the
        new snapshot the id `name(its id)`, as a service gone wrong (or what stands before it) might;
        the service itself goes on knowing each sandbox and snapshot by its own id."""
        if route not in ("create", "list", "snapshot"):
            raise ValueError(f"misname() takes the create, list or snapshot route, not {route!r}")
        with self._lock:
            self._misnamed[route] = name

    def _as_answered(self, route, status, payload):
        with self._lock:
            name = self._misnamed.get(route)
        if name is None or status >= 300:
            return payload
        return self._renamed(route, payload, name)
