"""Stand-in for the engine's instrument record: the fields of one instrument dictionary as attributes."""

__all__ = ["Instrument"]


class Instrument(object):
    """One instrument; every entry of the dictionary it is built from becomes an attribute."""

    def __init__(self, record):
        self.__dict__.update(record)

    def __repr__(self):
        fields = ", ".join("{}={!r}".format(k, v) for k, v in sorted(self.__dict__.items()))
        return "{}({})".format(type(self).__name__, fields)
