"""What every output of a conversion shares: its lock, the refusal of an
output that is an input or is not this conversion's, its removal for
--overwrite, and a failed write in one line.

One conversion at a time writes an output: it holds a lock (fcntl) on the
file LOCK_PREFIX + name + LOCK_SUFFIX beside it, which records its pid and
its temporary file, so that the next run removes what a killed one left.
"""

import errno
import fcntl
import json
import os
import shutil

from .plan import ConvertError


PARTIAL_SUFFIX = ".partial"


LOCK_PREFIX = "."


LOCK_SUFFIX = ".mizorel-lock"


LOCK_KEY = "mizorel convert"


def os_error_text(error):
    """An OSError in one line: the file, then the cause."""
    if error.strerror and error.filename:
        return f"{os.fsdecode(error.filename)}: {error.strerror}"
    return str(error)


class OutputLock:
    """The lock of one output, held while a conversion writes it. The lock
    file records the holder's pid and temporary file; a lock left by a
    killed run is free (the lock dies with its process), and the temporary
    it records is removed."""

    def __init__(self, final, log):
        directory, name = os.path.split(final)
        self.output = final
        self.path = os.path.join(directory, LOCK_PREFIX + name + LOCK_SUFFIX)
        self.log = log
        self.fd = None

    def __enter__(self):
        while True:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as error:
                if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                    os.close(fd)
                    raise
                holder = self._record(fd).get("pid", "unknown")
                os.close(fd)
                raise ConvertError(
                    f"{self.output} is being written by another conversion (pid {holder}); "
                    "wait for it to end"
                ) from None
            # Locked, but the file may have been removed by a holder that
            # finished meanwhile: lock the one that is at the path now.
            try:
                if os.path.samestat(os.fstat(fd), os.stat(self.path)):
                    break
            except FileNotFoundError:
                pass
            os.close(fd)
        self.fd = fd
        previous = self._record(fd)
        if previous is None:
            self._release(remove=False)
            raise ConvertError(f"{self.path} is in the way and is not a lock of this command's; remove it")
        left = previous.get("temporary")
        if left and os.path.lexists(left):
            os.unlink(left)
            self.log(f"mizorel: removed {left}, left by a conversion that was stopped")
        self._write({})
        return self

    def _record(self, fd):
        """What the lock file holds: {} when empty, None when it is not ours."""
        os.lseek(fd, 0, os.SEEK_SET)
        data = os.read(fd, 65536)
        if not data:
            return {}
        try:
            record = json.loads(data)
        except ValueError:
            return None
        return record if isinstance(record, dict) and LOCK_KEY in record else None

    def _write(self, record):
        data = json.dumps(dict(record, **{LOCK_KEY: 1, "pid": os.getpid()})).encode()
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, data, 0)
        os.fsync(self.fd)

    def record_temporary(self, path):
        """Records a temporary file before it is made."""
        self._write({"temporary": path})

    def _release(self, remove):
        if remove:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
        os.close(self.fd)
        self.fd = None

    def __exit__(self, *exc):
        self._release(remove=True)


def remove_output(path):
    """Removes an output that --overwrite replaces."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


# What marks a directory as a Zarr store: its metadata at the top (Zarr
# version 2 or 3).
ZARR_METADATA = (".zgroup", ".zarray", "zarr.json")


def check_overwritable(out, final, made_by_convert):
    """Refuses what --overwrite must not remove: a directory that holds no
    Zarr store (the user's own files, named by a typo), and a file (or link)
    that this command did not make (made_by_convert(path) says, by the marks
    every conversion writes)."""
    if os.path.isdir(final) and not os.path.islink(final):
        if not any(os.path.isfile(os.path.join(final, name)) for name in ZARR_METADATA):
            raise ConvertError(f"{out} is a directory that holds no Zarr store; --overwrite replaces only a "
                               "Zarr store or a file this command made: remove it or choose another name")
    elif not (os.path.isfile(final) and not os.path.islink(final) and made_by_convert(final)):
        raise ConvertError(f"{out} is not a file this command made; --overwrite replaces only a Zarr store or a "
                           "file this command made: remove it or choose another name")


def check_not_input(plan, *outputs):
    local = [h for h in plan.heads if h.source.kind == "path"]
    inputs = {os.path.realpath(h.path) for h in local}
    for output in outputs:
        if os.path.realpath(output) in inputs:
            raise ConvertError(f"{output} is one of the input files")
        for head in local:
            if os.path.exists(output) and os.path.samefile(output, head.path):
                raise ConvertError(f"{output} is the input file {head.path}")


def not_ours_text(out):
    return f"{out} exists and is not this conversion's output; remove it, choose another name or give --overwrite"


def write_failure(out, directory, error):
    """A ConvertError for a write that failed: the library's words, and the
    full disk when that is why (HDF5 reports it as an "HDF error")."""
    if isinstance(error, OSError) and error.errno:
        # HDF5's errors carry pages of detail: the file and the cause alone.
        cause = os.strerror(error.errno)
        if error.filename:
            cause = f"{os.fsdecode(error.filename)}: {cause}"
        return ConvertError(f"cannot write {out}: {cause}")
    if isinstance(error, OSError):
        return ConvertError(f"cannot write {out}: {' '.join(os_error_text(error).split())}")
    cause = " ".join(str(error).split())
    try:
        fs = os.statvfs(directory)
        if fs.f_bavail * fs.f_frsize < 1 << 20:
            cause += "; the disk is full"
    except OSError:
        pass
    return ConvertError(f"cannot write {out}: {cause}")
