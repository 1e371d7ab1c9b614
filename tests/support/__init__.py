"""The test suite's shared helpers: the X desktop, the live view, the loopback model service, the
S3-compatible server and the stand-in of E2B's service the tests run against, the providers and
stand-ins of the tests' own, the search for a secret in what came out, and the bounded waits.
Fixtures built on them are in the conftest files."""
