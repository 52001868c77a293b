"""Stand-in for the gateway SDK's helpers: the name dictionary."""

__all__ = ["NameDict"]


class NameDict(dict):
    """A dictionary whose entries also read and write as attributes (`d.data` is `d["data"]`)."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None
