"""The error of a RAP file that cannot be read."""

import os


class RapFileError(OSError):
    """A RAP file that the reader refused, or one of its data parts that it
    could not load or decode.

    ``path`` names the file, ``part`` the data part (its time index, counted
    from 0; None when the file itself was refused), ``code`` is the reader's
    result code and ``reason`` that code in words.
    """

    def __init__(self, path, code, reason, part=None, part_time=""):
        self.path = os.fsdecode(path)
        self.code = code
        self.reason = reason
        self.part = part
        self.part_time = part_time
        if part is None:
            message = f"{self.path}: {reason} (code {code})"
        else:
            when = f" ({part_time})" if part_time else ""
            message = f"{self.path}: data part {part}{when}: {reason} (code {code})"
        super().__init__(message)

    def __reduce__(self):
        # Errors raised on dask workers travel back to the client pickled.
        return (type(self), (self.path, self.code, self.reason, self.part, self.part_time))
