"""The errors of a RAP file that cannot be read."""

import os

from . import _reader


class RapFileError(OSError):
    """A RAP file that the reader refused, or one of its data parts that it
    could not load or decode.

    ``path`` names the file, ``part`` the data part (its time index, counted
    from 0; None when the file itself was refused), ``code`` is the reader's
    result code, ``reason`` that code in words and ``message`` the reader's
    own one-line diagnostic ("" when it gave none).
    """

    def __init__(self, path, code, reason, part=None, part_time="", message=""):
        self.path = os.fsdecode(path)
        self.code = code
        self.reason = reason
        self.part = part
        self.part_time = part_time
        # The reader's text is ASCII, or Shift_JIS where it is Japanese.
        self.message = message.decode("shift_jis", "replace") if isinstance(message, bytes) else message
        code_text = f" (code {code})" if code is not None else ""
        if part is None:
            message = f"{self.path}: {reason}{code_text}"
        else:
            when = f" ({part_time})" if part_time else ""
            message = f"{self.path}: data part {part}{when}: {reason}{code_text}"
        super().__init__(message)

    def __reduce__(self):
        # Errors raised on dask workers travel back to the client pickled.
        return (type(self), (self.path, self.code, self.reason, self.part, self.part_time, self.message))


class FileChangedError(RapFileError):
    """The file is no longer the one opened: replaced, rewritten, resized or
    removed since. Its cells are never given under the head read at open."""

    REASON = "the file changed since it was opened"

    def __init__(self, path, code=_reader.FILE_CHANGED, reason=REASON, part=None, part_time="", message=""):
        super().__init__(path, code, reason, part, part_time, message)


def reader_error(path, code, reason, part, part_time, message):
    """The error of a refusal by the reader: FileChangedError for a file
    that changed since it was opened, else RapFileError. (The extension
    raises these.)"""
    kind = FileChangedError if code == _reader.FILE_CHANGED else RapFileError
    return kind(path, code, reason, part, part_time, message)
