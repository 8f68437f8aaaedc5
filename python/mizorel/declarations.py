"""The declarations of the inputs' unit, zone and period, as the backend's
unit=, zone=, period= and convert's --unit, --zone, --period give them:
each a value ("0.1 mm/h", "JST", 60), a "VALUE@GLOB" (the glob matched on
a file's base name, or a URL's last path segment: "JST@*.RAP"), or a list
of them. The rules are the library's: a declaration without a glob fills
what a file does not state and is never refused for a file that states its
own; one with a glob that contradicts a matching file's own refuses it,
naming the file; "raw" is an override."""

from . import _reader

BACKEND_NAMES = ("unit=", "zone=", "period=")
CONVERT_NAMES = ("--unit", "--zone", "--period")


def _texts(value):
    """A declaration, or a list of them, as a list of texts."""
    if value is None:
        return []
    if isinstance(value, (str, bytes, int)):
        value = [value]
    return [value.decode() if isinstance(value, bytes) else str(value) for value in value]


def declarations(unit=None, zone=None, period=None, names=BACKEND_NAMES):
    """The library's Declarations of unit, zone and period (each None, a
    value, "VALUE@GLOB" or a list); ValueError naming the option for one it
    refuses."""
    return _reader.Declarations(_texts(unit), _texts(zone), _texts(period), list(names))


def unpatterned(value):
    """The one declaration given without a glob, or None."""
    plain = [text for text in _texts(value) if "@" not in text]
    return plain[-1] if plain else None
