"""Failures of the tests' own, as the providers' libraries raise them."""


class ProviderFailure(Exception):
    """A provider exception with the attributes the failure translation looks at."""

    def __init__(self, text="", status_code=None, response=None):
        super().__init__(text)
        if status_code is not None:
            self.status_code = status_code
        if response is not None:
            self.response = response
