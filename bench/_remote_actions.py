"""What the benchmarks of the remote sandboxes' actions share: the suite's stand-ins of the services on
the import path, and the table of the kit's time per action against the same work done directly."""
import statistics
import sys
from pathlib import Path

GOAL = 1.05


def load_support(name):
    """The module `name` of the test suite's support package (tests/support): the stand-ins."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    support = __import__(f"support.{name}")
    return getattr(support, name)


def report(samples, rounds, operations, forms):
    """Prints mean / median per action and form, and the ratio kit / direct of the medians."""
    print(f"{rounds} rounds; per action, mean / median of the rounds' averages")
    print(f"{'action':<12}{'kit':>20}{'direct':>20}{'ratio':>8}" + "".join(f"{f:>20}" for f in forms[2:]))
    worst = 0.0
    for op in operations:
        means = {form: statistics.mean(samples[op, form]) * 1e3 for form in forms}
        medians = {form: statistics.median(samples[op, form]) * 1e3 for form in forms}
        ratio = medians["kit"] / medians["direct"]
        worst = max(worst, ratio)
        cells = {form: f"{means[form]:.2f} / {medians[form]:.2f} ms" for form in forms}
        print(f"{op:<12}{cells['kit']:>20}{cells['direct']:>20}{ratio:>8.3f}"
              + "".join(f"{cells[f]:>20}" for f in forms[2:]))
    print(f"worst ratio kit / direct: {worst:.3f} (goal: at most {GOAL}) -> {'met' if worst <= GOAL else 'NOT met'}")
