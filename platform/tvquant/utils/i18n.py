"""Stand-in for the engine's translations: messages are shown as written."""

__all__ = ["gettext"]


def gettext(message):
    """Return the message to show for ``message``: the message itself."""
    return message
