"""Stand-in for the engine's record text forms: a repr and a plain form built from public properties."""

__all__ = ["properties", "property_repr"]


def _public_property_names(obj):
    cls = type(obj)
    abandoned = set(getattr(cls, "__abandon_properties__", ()) or ())
    names = []
    for name in dir(cls):
        if name.startswith("_") or name in abandoned:
            continue
        if isinstance(getattr(cls, name, None), property):
            names.append(name)
    return names


def properties(obj):
    """The public properties of ``obj`` as a dictionary, by name in sorted order.

    Properties named in the class's ``__abandon_properties__`` are left out, and so
    is any property whose read raises.
    """
    result = {}
    for name in _public_property_names(obj):
        try:
            result[name] = getattr(obj, name)
        except Exception:
            continue
    return result


def property_repr(self):
    """A ``__repr__`` for record classes: the class name and its public properties."""
    fields = ", ".join("{}={!r}".format(k, v) for k, v in properties(self).items())
    return "{}({})".format(type(self).__name__, fields)
