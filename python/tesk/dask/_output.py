"""The output folder of a run of part files: its lock, and the manifest that says the folder is whole.

A run holds LOCK_NAME in the folder from before its first part file is written until after its
manifest is; the lock is made with O_CREAT | O_EXCL, so of two runs into one folder only one
writes. The manifest (MANIFEST_NAME) is written last, whole, under its final name: a folder with a
manifest holds exactly the parts it lists, and a folder without one is a run that failed, is still
running or was written by an older version.
"""
import datetime
import json
import os
import socket
import uuid

LOCK_NAME = "tesk-dask.lock"
MANIFEST_NAME = "manifest.json"
# The manifest's first field; a reader refuses another value.
MANIFEST_FORMAT = "tesk.dask parts 1"


class FolderInUse(RuntimeError):
    """Another run holds the output folder's lock. `holder` is what its lock file says (a dict with
    host, pid and command), or None when it cannot be read."""

    def __init__(self, text, holder=None):
        super().__init__(text)
        self.holder = holder


def write_whole(path, data):
    """Writes the bytes `data` to `path` whole or not at all: to a temporary name beside it, then
    renamed."""
    folder, name = os.path.split(path)
    temporary = os.path.join(folder, f".{name}.{os.getpid()}-{uuid.uuid4().hex}.tmp")
    try:
        with open(temporary, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id") as file:
            return file.read().strip()
    except OSError:
        return None


def _start_ticks(pid):
    """When the process started, in clock ticks since boot; None when there is no such process, ""
    when it cannot be told (no /proc)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            stat = file.read()
    except FileNotFoundError:
        return None
    except OSError:
        return ""
    # The command name in brackets may hold blanks and brackets: the fields follow the last one.
    fields = stat[stat.rfind(b")") + 2:].split()
    return fields[19].decode() if len(fields) > 19 else ""


def _alive(pid, started):
    """Whether the process `pid` of this machine, started at `started` (ticks, or None when not
    known), still runs. A pid used again by a later process does not count as the holder."""
    ticks = _start_ticks(pid)
    if ticks is None:
        return False
    if ticks == "":
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        except OSError:
            pass
        return True
    return started is None or ticks == started


def describe(holder):
    """Who a lock file names, for a message."""
    if not isinstance(holder, dict):
        return "a run whose lock file cannot be read"
    text = f"pid {holder.get('pid')} on {holder.get('host')}"
    if holder.get("since"):
        text += f" since {holder['since']}"
    if holder.get("command"):
        text += f": {holder['command']}"
    return text


def _read_lock(path):
    """The lock file's fields, None when it cannot be read as one; FileNotFoundError when it went."""
    with open(path, "rb") as file:
        data = file.read()
    try:
        holder = json.loads(data.decode("utf-8"))
    except ValueError:
        return None
    if not isinstance(holder, dict) or not isinstance(holder.get("pid"), int) or not holder.get("token"):
        return None
    return holder


def _dead_here(holder):
    """Whether the lock was left by a process of this machine that no longer runs: only then can it
    be taken over. A process of another machine cannot be asked."""
    if holder is None or holder.get("host") != socket.gethostname():
        return False
    boot = _boot_id()
    if boot is not None and holder.get("boot") not in (None, boot):
        return True   # this machine started again since
    return not _alive(holder["pid"], holder.get("started"))


def check_free(folder):
    """Raises FolderInUse when a run that may still be going holds `folder`'s lock: for a refusal
    before a cluster is started; the lock itself is taken by FolderLock."""
    path = os.path.join(folder, LOCK_NAME)
    try:
        holder = _read_lock(path)
    except FileNotFoundError:
        return
    except OSError:
        return   # FolderLock says why
    if not _dead_here(holder):
        raise FolderInUse(f"{folder}: in use by another run ({describe(holder)}); if that run is gone, remove "
                          f"{path}", holder)


class FolderLock:
    """The lock of an output folder, taken on construction; release() gives it up."""

    def __init__(self, folder, command, notice=None):
        self.folder = folder
        self.path = os.path.join(folder, LOCK_NAME)
        self.token = uuid.uuid4().hex
        self.fields = {
            "host": socket.gethostname(), "pid": os.getpid(), "boot": _boot_id(),
            "started": _start_ticks(os.getpid()) or None,
            "since": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
            "command": command, "token": self.token,
        }
        self.held = False
        for _ in range(3):
            if self._create():
                return
            try:
                holder = _read_lock(self.path)
            except FileNotFoundError:
                continue   # released meanwhile: try again
            if not _dead_here(holder):
                check_free(folder)   # the one refusal
                continue
            if self._take_over(holder):
                if notice is not None:
                    notice(f"{folder}: took over the lock of a run that ended without giving it up "
                           f"({describe(holder)})")
                return
        raise FolderInUse(f"{folder}: other runs keep taking its lock ({self.path})")

    def _create(self):
        try:
            descriptor = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            return False
        try:
            with os.fdopen(descriptor, "wb") as file:
                file.write((json.dumps(self.fields, indent=1) + "\n").encode())
                file.flush()
                os.fsync(file.fileno())
        except BaseException:
            os.unlink(self.path)
            raise
        self.held = True
        return True

    def _take_over(self, holder):
        """Replaces the dead holder's lock with this run's, one taker at a time: the takers agree on
        a second file made exclusively, and only the lock that was judged dead is removed."""
        guard = self.path + ".takeover"
        try:
            os.close(os.open(guard, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        except FileExistsError:
            raise FolderInUse(f"{self.folder}: another run is taking over its lock; if none is, remove "
                              f"{guard}", holder) from None
        try:
            try:
                current = _read_lock(self.path)
            except FileNotFoundError:
                current = None
            if current is not None and current.get("token") == holder.get("token"):
                os.unlink(self.path)
            return self._create()
        finally:
            os.unlink(guard)

    def holds(self):
        """Whether the folder's lock is still this run's."""
        try:
            holder = _read_lock(self.path)
        except OSError:
            return False
        return holder is not None and holder.get("token") == self.token

    def release(self):
        if self.held:
            self.held = False
            if self.holds():
                os.unlink(self.path)


def still_held(lock_path, token):
    """Whether the lock at `lock_path` is the run's of `token`: a part's writer asks before it puts
    its file in place, so that a task of a run that was given up writes nothing into a later run."""
    try:
        holder = _read_lock(lock_path)
    except OSError:
        return False
    return holder is not None and holder.get("token") == token


def manifest(command, settings, parts, failures, classes):
    """The manifest's text: `parts` are (data name, names name, lines, (data bytes, names bytes),
    (data SHA-256, names SHA-256)) in partition order."""
    document = {
        "format": MANIFEST_FORMAT,
        "command": command,
        "written": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        **settings,
        "lines": sum(part[2] for part in parts),
        "parts": [{"data": data, "names": names, "lines": lines, "bytes": sizes[0], "sha256": digests[0],
                   "names_bytes": sizes[1], "names_sha256": digests[1]}
                  for data, names, lines, sizes, digests in parts],
        "classes": classes,
        "failed": [{"index": f.index, "path": f.path, "reason": f.reason} for f in failures],
    }
    return (json.dumps(document, indent=1) + "\n").encode()


def read_manifest(folder):
    """The manifest of `folder` as a dict, or None when the folder has none (no whole run)."""
    try:
        with open(os.path.join(folder, MANIFEST_NAME), "rb") as file:
            document = json.loads(file.read().decode("utf-8"))
    except FileNotFoundError:
        return None
    if not isinstance(document, dict) or document.get("format") != MANIFEST_FORMAT:
        raise ValueError(f"{os.path.join(folder, MANIFEST_NAME)}: not a manifest of this version")
    return document
