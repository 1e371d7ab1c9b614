"""On the PYTHONPATH of a program whose own code a test does not write (the demo's), with the E2B
stand-in's child_environment(): its sandboxes' live views are reachable in every interpreter the
program starts, as they are from the internet."""
from support.e2b_names import reach_from_environment

reach_from_environment()
