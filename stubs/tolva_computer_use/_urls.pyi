"""Endpoint settings split into scheme and host."""

# (scheme, host): a written http/https scheme (any case) wins over `default_scheme`, which comes
# back as given; surrounding white space and the host's outer slashes are dropped.
def split_scheme(value: str, default_scheme: str = "http") -> tuple[str, str]: ...
