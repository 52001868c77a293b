"""Stand-in for the package module of service errors: the failure to reach a remote service."""


class ContactServerError(Exception):
    """A remote service could not be reached or answered with an HTTP status other than success."""

    def __init__(self, code=None):
        super().__init__(code)
        self.code = code
