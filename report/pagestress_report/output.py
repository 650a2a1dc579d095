"""Writing the report's files into its output directory and nowhere else.

The directory is opened once without following a symbolic link, and every file is
written under a fresh temporary name in it (never through an existing entry) and
then renamed over its final name: a symbolic link planted at a final name is
replaced, not followed, and a reader never sees half a file.
"""

from __future__ import annotations

import errno
import os
import stat
from pathlib import Path

from . import ReportError


class OutputDir:
    def __init__(self, path: Path) -> None:
        self.path = path
        try:
            os.mkdir(path, 0o755)
        except FileExistsError:
            pass
        except OSError as e:
            raise ReportError(f"{path}: cannot make the output directory: {e.strerror or e}") from None
        try:
            self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError as e:
            if e.errno in (errno.ELOOP, errno.ENOTDIR) and os.path.islink(path):
                raise ReportError(f"{path}: the output directory is a symbolic link; name the directory itself") from None
            if e.errno == errno.ENOTDIR:
                raise ReportError(f"{path}: not a directory") from None
            raise ReportError(f"{path}: cannot open the output directory: {e.strerror or e}") from None

    def close(self) -> None:
        os.close(self.fd)

    def __enter__(self) -> "OutputDir":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def write(self, name: str, data: bytes) -> None:
        """Writes data as name in the directory (a plain name, no slash)."""
        if "/" in name or name in ("", ".", ".."):
            raise ValueError(f"not a plain file name: {name!r}")
        tmp = f".{name}.{os.getpid()}.tmp"
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644,
                         dir_fd=self.fd)
        except FileExistsError:
            os.unlink(tmp, dir_fd=self.fd)  # a leftover of an earlier run of this pid: a name, not followed
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644,
                         dir_fd=self.fd)
        except OSError as e:
            raise ReportError(f"{self.path}: cannot write {name}: {e.strerror or e}") from None
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            os.replace(tmp, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        except OSError as e:
            try:
                os.unlink(tmp, dir_fd=self.fd)
            except OSError:
                pass
            raise ReportError(f"{self.path}/{name}: cannot write: {e.strerror or e}") from None

    def remove(self, name: str) -> None:
        """Removes name from the directory when it is a file or a symbolic link (the
        link itself): a stale image of an earlier report."""
        try:
            st = os.stat(name, dir_fd=self.fd, follow_symlinks=False)
        except FileNotFoundError:
            return
        if stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode):
            os.unlink(name, dir_fd=self.fd)
