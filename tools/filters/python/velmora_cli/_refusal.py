"""The command line's refusal: a bad argument or an unreadable input."""


class Refusal(Exception):
    """A bad argument or an unreadable input: one line, exit status 2."""


def one_line(exc):
    """An exception's text on one line (its type's name when it has none)."""
    text = " ".join(str(exc).split())
    return text or type(exc).__name__
