"""The sandboxes a test process would leave to their leases as it exits.

The kit names, as a process exits, every sandbox that no event loop's end killed or named (its loop
closed by hand, or its end cut short). In a pytest process that warning comes long after the test that
made the sandbox, and names no test; here each test is looked at once its fixtures are torn down, and
the sandboxes it left are put on it. A test that means to leave one leaves it in a child process of its
own, which expects the warning.
"""
import gc
import sys
import warnings


class LeftToLease:
    """What the kit's registry holds past each test, and the test after whose tear-down each name
    first showed (the names of a loop still open are the last test's to answer for: the loop may
    belong to a fixture that ends them later)."""

    def __init__(self):
        self.seen = {}  # "<backend> <id>" -> the test after which it first showed
        self.reported = set()

    @staticmethod
    def _registry():
        base = sys.modules.get("tolva_computer_use.sandbox.base")
        # A process that never loaded the sandbox module holds no sandbox.
        return {} if base is None else base._unaccounted_sandboxes()

    def after(self, nodeid, last):
        """The names left once test `nodeid` was torn down that are now its fault: those of a loop that
        is closed or gone, and, after the process's `last` test, those of any loop."""
        left = self._registry()
        if any(loop is not None and not loop.is_closed() and not loop.is_running() for loop in left.values()):
            # A loop dropped without being closed lives on in its reference cycles until the collector
            # runs; what it leaves open is the test's doing, and its warning no later test's to see.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ResourceWarning)
                gc.collect()
            left = self._registry()
        for name in left:
            self.seen.setdefault(name, nodeid)
        due = sorted(name for name, loop in left.items()
                     if name not in self.reported and (last or loop is None or loop.is_closed()))
        self.reported.update(due)
        return [(name, self.seen[name]) for name in due]


def complaint(nodeid, left):
    """The failure that puts the sandboxes `left` ((name, maker) pairs) on the test `nodeid`."""
    names = ", ".join(name if maker == nodeid else f"{name} (made by {maker})" for name, maker in left)
    return (f"{nodeid} left sandboxes that no event loop's end killed or named: {names}. The process's exit "
            "would name them (sandboxes_left_to_lease). End what the test made (destroy it, or let asyncio.run's "
            "end kill it), or leave it in a child process of the test's own that expects the warning.")
