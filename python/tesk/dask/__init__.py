"""Histograms of many pictures on a Dask cluster: the workers read the pictures and compute.

    from distributed import Client
    import tesk.dask
    client = Client("tcp://scheduler:8786")          # workers started with --nthreads 1
    job = tesk.dask.histograms(paths, "Lx(2,16)+Ly(2,16)", normalize=True, client=client)
    rows = job.to_sparse()                           # CSR, one row per path, in input order
    written = job.to_libsvm("out/", labels=labels)   # out/part-00000.svm, out/part-00000.names, ...

Only the paths travel to the workers, made absolute here; each worker reads its pictures from the
path it is given, so the paths must name the same files on every worker (shared storage). Results
and names files name the pictures as they were given. Each partition is one task: its worker
builds the descriptor system once and computes the partition's pictures one after the other.
Before anything is submitted, every worker is asked whether it can import this package
(check_workers). Scheduling, retries and the recovery from lost workers are Dask's:
a partition whose worker dies is computed again elsewhere, and since every part file is written
whole under its final name, the new file replaces whatever the lost attempt left.

Give each worker one thread (threads_per_worker=1, dask-worker --nthreads 1): the package enters
the library from one thread at a time within a process, so more threads per worker wait on one
another. Parallelism is processes. Start the workers with the interpreter that has the package
(env/bin/python -m distributed.cli.dask_worker ...); Debian's `dask worker` runs /usr/bin/python3.
"""
import collections
import os
import re
import sys
import uuid

import numpy as np

# A picture that gave no histogram: its position in the input, its path and why.
from .. import Failure
# Folders are listed as the tool lists them.
from .._folders import ClassPictures, Listing, Skipped, class_pictures, list_folder, skipped_lines

__all__ = ["ClassPictures", "ClusterError", "Failure", "Histograms", "Listing", "Row", "Skipped", "Written", "check_workers",
           "class_pictures", "histograms", "list_folder", "skipped_lines"]

# One picture's result as the bag holds it: keys and values are None when it failed.
Row = collections.namedtuple("Row", "index path keys values reason")

# What writing the part files gave: the data files (absolute paths) in partition order, the number of lines written
# and the pictures that failed, in input order.
Written = collections.namedtuple("Written", "files lines failures")

# One partition's written file, as its task returns it.
_Part = collections.namedtuple("_Part", "number file lines failures")

_PART_FILE = re.compile(r"part-(\d+)\.(svm|txt|names)\Z")
_TEMPORARY = re.compile(r"\.part-\d+\.(svm|txt|names)\..*\.tmp\Z")


def escaped_for_line(text):
    """A path as one line of a names file: backslash, tab and line feed written \\\\, \\t, \\n."""
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def _compute(specification, border, normalize, filter, items):
    """(index, path, label, histogram, reason) for every item, the system built once.

    An item is (index, path as given, label, path to read): the reason of a failure names the
    picture as it was given, not by the absolute path the worker read.
    """
    from .. import System
    system = System(specification)
    for index, path, label, read in items:
        try:
            histogram = system.histogram(read, border=border, normalize=normalize, filter=filter)
        except (ValueError, TypeError, MemoryError) as error:
            reason = str(error)
            if reason.startswith(read + ": "):
                reason = path + reason[len(read):]
            yield index, path, label, None, reason
        else:
            yield index, path, label, histogram, None


def _rows(specification, border, normalize, filter, items):
    """One partition of the bag: a Row per picture."""
    return [Row(index, path, None, None, reason) if h is None else Row(index, path, h.keys, h.values, None)
            for index, path, _, h, reason in _compute(specification, border, normalize, filter, items)]


def _write_whole(path, data):
    """Writes `data` to `path` whole or not at all: to a temporary name beside it, then renamed."""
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


def _text_line(histogram, label):
    # The tool's text line: every bin followed by a blank.
    text = histogram.to_text()
    return text + " \n" if text else "\n"


def _libsvm_line(histogram, label):
    return histogram.to_libsvm(label) + "\n"


def _write_part(specification, border, normalize, filter, items, number, data_file, names_file, libsvm):
    """Computes one partition and writes its data file and its names file, each whole."""
    line = _libsvm_line if libsvm else _text_line
    lines, names, failures = [], [], []
    for index, path, label, histogram, reason in _compute(specification, border, normalize, filter, items):
        if histogram is None:
            failures.append(Failure(index, path, reason))
            continue
        lines.append(line(histogram, label))
        names.append(escaped_for_line(path) + "\n")
    _write_whole(data_file, "".join(lines).encode())
    # The names describe the lines, so they follow them.
    _write_whole(names_file, "".join(names).encode())
    return _Part(number, data_file, len(lines), failures)


def collect(parts):
    """The Written summary of the parts' results, in partition order."""
    parts = sorted(parts, key=lambda part: part.number)
    failures = sorted((failure for part in parts for failure in part.failures), key=lambda f: f.index)
    return Written([part.file for part in parts], sum(part.lines for part in parts), failures)


def remove_temporaries(folder):
    """Removes what writers that died before renaming left in the folder."""
    for name in os.listdir(folder):
        if _TEMPORARY.match(name):
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass


class ClusterError(RuntimeError):
    """The cluster cannot compute: no worker joined, a worker cannot import this package, or the
    workers all went."""


def _import_check():
    """Run on every worker: None when the package imports there, else what went wrong. Made
    inside a function so that it is sent by value: a worker that cannot import the package could
    not unpickle a reference to it."""
    def check():
        import sys
        try:
            import tesk._tesk  # noqa: F401
            import tesk.dask  # noqa: F401
        except Exception as error:   # whatever the import raises is the worker's answer
            return f"{sys.executable}: {type(error).__name__}: {error}"
        return None
    return check


def _in_thread(call, timeout):
    """call()'s result, or TimeoutError when it takes longer than `timeout` seconds. The thread of a
    call that does not return is left to the end of the process, which it does not hold up."""
    import threading

    outcome = {}

    def target():
        try:
            outcome["value"] = call()
        except BaseException as error:
            outcome["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(timeout)
    if thread.is_alive():
        raise TimeoutError
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def _start_hint(client):
    address = getattr(getattr(client, "scheduler", None), "address", None) or "tcp://SCHEDULER:8786"
    # A package found through PYTHONPATH is found by the workers only through it too.
    where = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    searched = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    environment = f"PYTHONPATH={where} " if where in searched else ""
    return (f"start the workers with the interpreter that has the package: {environment}{sys.executable} -m "
            f"distributed.cli.dask_worker --nthreads 1 {address}")


def check_workers(client, timeout=30.0):
    """Raises ClusterError unless a worker joins `client`'s cluster within `timeout` seconds and
    every worker can import this package.

    A task sent to a worker that cannot import the package fails on it while it is unpickled,
    which takes the worker down rather than the task, and leaves the run waiting for workers.
    """
    try:
        client.wait_for_workers(1, timeout=timeout)
    except (TimeoutError, OSError):
        raise ClusterError(f"no worker joined the scheduler within {timeout:g} s; " + _start_hint(client)) from None
    try:
        answers = _in_thread(lambda: client.run(_import_check(), on_error="return"), timeout)
    except TimeoutError:
        raise ClusterError(f"the workers did not answer within {timeout:g} s whether they can import the "
                           "tesk package") from None
    failing = {worker: answer if isinstance(answer, str) else f"{type(answer).__name__}: {answer}"
               for worker, answer in sorted(answers.items()) if answer is not None}
    if failing:
        listed = "; ".join(f"{worker} ({answer})" for worker, answer in failing.items())
        raise ClusterError(f"{len(failing)} of {len(answers)} workers cannot import the tesk package: {listed}; "
                           + _start_hint(client))


def gather(client, collections, timeout=30.0, progress=None):
    """The results of the dask collections computed by `client`, in their order.

    The first task that fails ends the wait with its error. A cluster left without workers for
    `timeout` seconds, which Dask would wait on for ever, raises ClusterError. progress(done,
    total) is called as results arrive.
    """
    import time

    from distributed import wait

    futures = client.compute(list(collections))
    pending = set(futures)
    alone_since = None
    try:
        while pending:
            try:
                done, pending = wait(pending, timeout=1.0, return_when="FIRST_COMPLETED")
            except TimeoutError:
                done = set()
            for future in done:
                future.result()   # raises the task's error
            if progress is not None and done:
                progress(len(futures) - len(pending), len(futures))
            if not pending:
                break
            if client.nthreads():
                alone_since = None
            elif alone_since is None:
                alone_since = time.monotonic()
            elif time.monotonic() - alone_since > timeout:
                raise ClusterError(f"the cluster has had no workers for {timeout:g} s with "
                                   f"{len(pending)} of {len(futures)} tasks left")
    finally:
        for future in pending:
            future.cancel()
    return [future.result() for future in futures]


class Histograms:
    """The histograms of a list of picture paths, computed on Dask's workers partition by partition.

    Made by tesk.dask.histograms; nothing is computed until a result is asked for.
    """

    def __init__(self, paths, spec, border, normalize, filter, partition_size, client, timeout=30.0):
        from .. import DEFAULT_SPECIFICATION, System

        spec = DEFAULT_SPECIFICATION if spec is None else spec
        system = System(spec)   # a refused specification fails here, before any task exists
        if border is not None:
            if isinstance(border, bool) or not isinstance(border, (int, np.integer)) or border < 0:
                raise ValueError(f"border is a whole number from 0 or None, not {border!r}")
            border = int(border)
        if filter is not None:
            filter = float(filter)
            if not 0 <= filter <= 1:
                raise ValueError(f"filter is a fraction from 0 to 1 or None, not {filter!r}")
        if isinstance(partition_size, bool) or not isinstance(partition_size, (int, np.integer)) \
                or partition_size < 1:
            raise ValueError(f"partition_size is a number of pictures from 1, not {partition_size!r}")
        self.paths = [os.fsdecode(path) for path in paths]
        for path in self.paths:
            if not path:
                raise ValueError("a picture path must not be empty")
        self.specification = system.specification
        self.size = int(np.prod(system.bin_counts, dtype=np.int64))
        self.border = border
        self.normalize = bool(normalize)
        self.filter = filter
        self.partition_size = int(partition_size)
        self.client = client
        timeout = float(timeout)
        if not timeout > 0:
            raise ValueError(f"timeout is a number of seconds above 0, not {timeout!r}")
        self.timeout = timeout

    def __len__(self):
        return len(self.paths)

    @property
    def npartitions(self):
        return -(-len(self.paths) // self.partition_size)

    def _items(self, labels=None):
        """The items of every partition (see _compute). The workers read absolute paths, made here,
        since their working folder is not this process's."""
        items = [(i, path, None if labels is None else labels[i], os.path.abspath(path))
                 for i, path in enumerate(self.paths)]
        return [items[start:start + self.partition_size] for start in range(0, len(items), self.partition_size)]

    def _settings(self):
        return self.specification, self.border, self.normalize, self.filter

    def _client(self):
        """The distributed client to compute with: the one given, else the current one, else None."""
        if self.client is not None:
            return self.client
        try:
            from distributed import default_client
            return default_client()
        except (ImportError, ValueError):
            return None

    def _run(self, *collections):
        import dask
        client = self._client()
        if client is None:
            return dask.compute(*collections)
        check_workers(client, self.timeout)
        return gather(client, collections, self.timeout)

    @property
    def bag(self):
        """A dask.bag.Bag of Row(index, path, keys, values, reason), one partition per task.

        keys (int64) and values (float64) are the histogram's occupied bins in key order; a
        picture that failed has None for both and its reason.
        """
        import dask
        import dask.bag

        compute = dask.delayed(_rows, pure=True)
        return dask.bag.from_delayed([compute(*self._settings(), items) for items in self._items()])

    def to_sparse(self):
        """A scipy.sparse CSR matrix, one row per path in input order; the columns are the keys.

        A picture that fails leaves its row empty and is listed in the result's `failures`
        (index, path, reason), with one RuntimeWarning for all, as tesk.histograms does.
        """
        from .._parallel import sparse_rows

        return sparse_rows(self._run(self.bag)[0] if self.paths else [], self.size)

    def to_text(self, folder, compute=True):
        """Writes part-00000.txt ... in `folder`: the tool's text lines, one per picture.

        See to_libsvm for the files, the names files and what is returned.
        """
        return self._write(folder, None, False, compute)

    def to_libsvm(self, folder, labels=0, classes=None, compute=True):
        """Writes part-00000.svm ... in `folder`: LibSVM data lines, one per picture, the index
        being the bin key, as `tesk histogram --libsvm` writes them.

        labels: one label for all, or one per path. classes=DIR labels each path by the subfolder
        of DIR it lies in, as class_pictures(DIR) does, and writes the class names, one a line in
        label order, to `folder`/classes.txt; labels is then not given.

        Each partition writes its data file and part-NNNNN.names (the path of every written
        line, escaped as escaped_for_line does), each whole or not at all; a picture that fails
        writes no line. Part files of an earlier run that this run does not write are removed
        first, so that the folder holds this run's lines once. Returns Written(files, lines,
        failures); with compute=False, one dask.delayed per partition whose results collect()
        turns into it.
        """
        if classes is not None:
            if not isinstance(labels, (int, np.integer)) or labels != 0:
                raise ValueError("classes=DIR labels the pictures by subfolder: labels is not given with it")
            labels, names = self._class_labels(classes)
        elif isinstance(labels, (int, np.integer)) and not isinstance(labels, bool):
            labels, names = [int(labels)] * len(self.paths), None
        else:
            labels, names = [int(label) for label in labels], None
            if len(labels) != len(self.paths):
                raise ValueError(f"{len(labels)} labels for {len(self.paths)} pictures")
        return self._write(folder, labels, True, compute, names)

    def _class_labels(self, folder):
        """The label of every path by its subfolder of `folder`, and the class names."""
        classes = class_pictures(folder).classes
        number = {name: label for label, name in enumerate(classes)}
        root = os.path.abspath(folder)
        labels = []
        for path in self.paths:
            relative = os.path.relpath(os.path.abspath(path), root)
            parts = relative.split(os.sep)
            if len(parts) != 2 or parts[0] not in number:
                raise ValueError(f"{path}: not a picture of a class subfolder of {folder}")
            labels.append(number[parts[0]])
        return labels, classes

    def _write(self, folder, labels, libsvm, compute, classes=None):
        import dask

        # The workers write the files, from working folders not this process's.
        folder = os.path.abspath(os.fspath(folder))
        os.makedirs(folder, exist_ok=True)
        suffix = "svm" if libsvm else "txt"
        width = max(5, len(str(max(self.npartitions - 1, 0))))
        files = [(os.path.join(folder, f"part-{n:0{width}d}.{suffix}"),
                  os.path.join(folder, f"part-{n:0{width}d}.names")) for n in range(self.npartitions)]
        keep = {os.path.basename(name) for pair in files for name in pair}
        for name in os.listdir(folder):
            if _PART_FILE.match(name) and name not in keep:
                os.unlink(os.path.join(folder, name))
        if classes is not None:
            _write_whole(os.path.join(folder, "classes.txt"),
                         "".join(escaped_for_line(name) + "\n" for name in classes).encode())
        # Not pure: each call writes its files again, even when an earlier call's results of the
        # same arguments are still held by the cluster.
        write = dask.delayed(_write_part, pure=False)
        parts = [write(*self._settings(), items, n, data, names, libsvm)
                 for n, (items, (data, names)) in enumerate(zip(self._items(labels), files))]
        if not compute:
            return parts
        results = self._run(*parts) if parts else []
        remove_temporaries(folder)
        return collect(results)


def histograms(paths, spec=None, border=None, normalize=False, filter=None, partition_size=256, client=None,
               timeout=30.0):
    """The histograms of the pictures at `paths`, computed on a Dask cluster.

    spec: the descriptor specification (the tool's default when None), checked here. border:
    pixels left out at each edge, the specification's default border when None. filter: drop
    bins below that fraction of the counted pixels, before normalising. partition_size: pictures
    per task; a task costs Dask about a millisecond, so a partition should compute for much
    longer (256 pictures of 256 x 256 are about 0.7 s of one core; docs/scaling.md). client: the
    distributed.Client to compute with; None uses Dask's default scheduler (the current client,
    if there is one). timeout: with a distributed client, the seconds to wait for a worker to join
    and to answer whether it can import this package (check_workers), and how long a cluster left
    without workers is waited for; ClusterError then. Returns a Histograms: .to_sparse(),
    .to_libsvm(folder, ...), .to_text(folder) or .bag.
    """
    return Histograms(paths, spec, border, normalize, filter, partition_size, client, timeout)
