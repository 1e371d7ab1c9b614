"""Failures of the tests' own, as the providers' libraries raise them."""


class ProviderFailure(Exception):
    """A provider exception with the attributes the failure translation looks at."""

    def __init__(self, text="", status_code=None, response=None):
        super().__init__(text)
        if status_code is not None:
            self.status_code = status_code
        if response is not None:
            self.response = response


class TextlessFailure(Exception):
    """A failure whose text cannot be had: its __str__ raises `broken` (an exception), or gives
    `broken` itself when that is no exception (a value that is no str)."""

    def __init__(self, broken=None):
        super().__init__()
        self.broken = RuntimeError("exception __str__ raised") if broken is None else broken

    def __str__(self):
        if isinstance(self.broken, BaseException):
            raise self.broken
        return self.broken
