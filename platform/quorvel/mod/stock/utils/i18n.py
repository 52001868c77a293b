"""Stand-in for the stock mod's translations: messages are shown as written, placeholders kept."""

__all__ = ["gettext"]


def gettext(message):
    """Return the message to show for ``message``: the message itself."""
    return message
