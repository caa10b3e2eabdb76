"""Histograms of many pictures on a Dask cluster, and the classes a model gives them: the workers
read the pictures and compute.

    from distributed import Client
    import tesk.dask
    client = Client("tcp://scheduler:8786")          # workers started with --nthreads 1
    job = tesk.dask.histograms(paths, "Lx(2,16)+Ly(2,16)", normalize=True, client=client)
    rows = job.to_sparse()                           # CSR, one row per path, in input order
    written = job.to_libsvm("out/", labels=labels)   # out/part-00000.svm, out/part-00000.names, ...
    tesk.dask.histograms(paths, model="m.model", client=client).to_text("feats/")   # the model's features
    tesk.dask.classify(paths, "m.model", probability=True, client=client).to_text("classes/")

Only the paths travel to the workers, made absolute here; each worker reads its pictures from the
path it is given, so the paths must name the same files on every worker (shared storage). Results
and names files name the pictures as they were given. Each partition is one task: its worker
builds the descriptor system once and computes the partition's pictures one after the other.
Before anything is submitted, every worker is asked whether it can import this package
(check_workers). Scheduling, retries and the recovery from lost workers are Dask's:
a partition whose worker dies is computed again elsewhere, and since every part file is written
whole under its final name, the new file replaces whatever the lost attempt left.

A run of part files (to_text, to_libsvm) holds a lock file in its folder, so that two runs never
mix their parts, and writes a manifest last: a folder with manifest.json holds one whole run,
listed part by part (read_manifest); a run that fails leaves none and names what is missing.

Give each worker one thread (threads_per_worker=1, dask-worker --nthreads 1): the package enters
the library from one thread at a time within a process, so more threads per worker wait on one
another. Parallelism is processes. Start the workers with the interpreter that has the package
(env/bin/python -m distributed.cli.dask_worker ...); Debian's `dask worker` runs /usr/bin/python3.
"""
import collections
import hashlib
import os
import re
import shlex
import sys
import warnings

import numpy as np

from .. import _checks, _options
# A picture that gave no histogram: its position in the input, its path and why.
from .._shared import DEFAULT_SPECIFICATION, Failure, default_of, is_default, sparse_rows, unimportable_main
# A model's features are worked out as tesk.histograms works them out.
from .._parallel import _given_names, _model_features, key_count
from .._tesk import Model, System
# Every line of a part file is the tool's own writer's (tesk histogram's, tesk classify's).
from .._tesk import class_line, libsvm_line, name_line, text_line
# Folders are listed as the tool lists them.
from .._folders import (ClassPictures, Listing, Skipped, class_pictures, escaped_name, list_folder, shown_text,
                        skipped_lines, unescaped_name)
from ._output import (LOCK_NAME, MANIFEST_NAME, FolderInUse, FolderLock, check_free, read_manifest, still_held,
                      write_whole)

__all__ = ["ClassPictures", "Classification", "ClusterError", "Failure", "FolderInUse", "Histograms", "LOCK_NAME",
           "Listing", "MANIFEST_NAME", "MissingPart", "PartsMissing", "PartsRun", "Row", "Skipped", "Written",
           "check_workers", "check_free", "class_pictures", "classify", "histograms", "list_folder", "read_manifest",
           "skipped_lines"]

# One picture's result as the bag holds it: keys and values are None when it failed.
Row = collections.namedtuple("Row", "index path keys values reason")


class Written(collections.namedtuple("Written", "files lines failures")):
    """What writing the part files gave: the data files (absolute paths) in partition order, the
    number of lines written and the pictures that failed, in input order. Also `manifest`, the
    manifest's path (None from collect()), and `removed`, the part files of an earlier run that
    were removed."""
    manifest = None
    removed = ()


# One partition's written data file, as its task returns it: its lines, the bytes and SHA-256 of
# the data and names files, and `error`, the reason it was not written (None when it was).
_Part = collections.namedtuple("_Part", "number file lines failures sizes digests error",
                               defaults=((0, 0), ("", ""), None))

# A partition a failed run did not write: its number, its data and names files, the indices and
# paths of its pictures, and why (None for one that was not computed because the run stopped).
MissingPart = collections.namedtuple("MissingPart", "number files indices paths reason")

_PART_FILE = re.compile(r"part-(\d+)\.(svm|txt|names)\Z")
_TEMPORARY = re.compile(r"\.part-\d+\.(svm|txt|names)\..*\.tmp\Z")


# A path as one line of a names file, byte for byte as the tool's --names-file writes it.
escaped_for_line = escaped_name


# What a worker computes of each picture: System.histogram's arguments, and the words of its
# refusals ("package"; "tool" and "model" for the command, which says what the tool says).
_Features = collections.namedtuple("_Features", "spec border normalize filter grid power orientation max_megapixels "
                                                "words")


def _named(reason, path, read):
    """The reason of a failure naming the picture as it was given, not by the absolute path the
    worker read. The package's messages show a name that is not UTF-8 with \\xHH, as the tool does."""
    for prefix in (read, shown_text(read)):
        if reason.startswith(prefix + ": "):
            return path + reason[len(prefix):]
    return reason


def _compute(features, items):
    """(index, path, label, histogram, reason) for every item, the system built once.

    An item is (index, path as given, label, path to read): the reason of a failure names the
    picture as it was given, not by the absolute path the worker read.
    """
    system = System(features.spec)
    for index, path, label, read in items:
        try:
            histogram = system._histogram(read, border=features.border, normalize=features.normalize,
                                          filter=features.filter, grid=features.grid, power=features.power,
                                          orientation=features.orientation, max_megapixels=features.max_megapixels,
                                          words=features.words)
        except (ValueError, MemoryError) as error:   # what a picture can cause; tesk.Error is a ValueError
            yield index, path, label, None, _named(str(error), path, read)
        else:
            yield index, path, label, histogram, None


def _rows(features, items):
    """One partition of the bag: a Row per picture."""
    return [Row(index, path, None, None, reason) if h is None else Row(index, path, h.keys, h.values, None)
            for index, path, _, h, reason in _compute(features, items)]


_write_whole = write_whole


class _HistogramLines(collections.namedtuple("_HistogramLines", "features libsvm precision names")):
    """A worker's lines of a partition as tesk histogram writes them: (index, path, line, reason)
    for every item, the line (bytes) None for a picture that failed."""

    def __call__(self, items):
        for index, path, label, histogram, reason in _compute(self.features, items):
            if histogram is None:
                yield index, path, None, reason
            elif self.libsvm:
                yield index, path, libsvm_line(histogram, label, self.precision), None
            else:
                yield index, path, text_line(histogram, self.precision, path if self.names else None), None


class _ClassLines(collections.namedtuple("_ClassLines", "model probability orientation max_megapixels words")):
    """A worker's lines of a partition as tesk classify prints them (bytes): the picture and its
    class, and with `probability` NAME:P for every class in the model's order, apart by tabs.
    `model` is the model file's absolute path; the model is read once per partition."""

    def __call__(self, items):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")   # a format-1 model: the command has said so already
            model = Model(self.model)
        classes = list(model.classes_)
        for index, path, _, read in items:
            try:
                if self.probability:
                    labels, estimates = model._predict_with_proba(read, self.orientation, self.max_megapixels,
                                                                  self.words)
                else:
                    labels, estimates = model._predict(read, orientation=self.orientation,
                                                       max_megapixels=self.max_megapixels, words=self.words), ()
            except (ValueError, MemoryError) as error:   # what a picture can cause
                reason = str(error)
                # One picture at a time: the package names it by its place among those given, 0.
                reason = reason[len("picture 0: "):] if reason.startswith("picture 0: ") else reason
                yield index, path, None, _named(reason, path, read)
            else:
                yield index, path, class_line(path, labels[0], classes, estimates[0] if self.probability else ()), None


def _write_part(lines_of, items, number, data_file, names_file, lock=None, token=None):
    """Computes one partition's lines (lines_of(items), see _HistogramLines) and writes its data
    file and its names file, each whole, while the run of `token` holds the folder's `lock`. A file
    that cannot be written is the _Part's error, not the task's: the run goes on and names the
    partition at its end."""
    lines, names, failures = [], [], []
    for index, path, line, reason in lines_of(items):
        if line is None:
            failures.append(Failure(index, path, reason))
            continue
        lines.append(line)
        names.append(name_line(path))
    data, named = b"".join(lines), b"".join(names)
    try:
        # The names describe the lines, so they follow them.
        for file, content in ((data_file, data), (names_file, named)):
            if lock is not None and not still_held(lock, token):
                return _Part(number, data_file, 0, failures, error="the run no longer holds the folder's lock")
            _write_whole(file, content)
    except (OSError, MemoryError) as error:
        reason = f"{getattr(error, 'filename', None) or data_file}: {getattr(error, 'strerror', None) or error}"
        return _Part(number, data_file, 0, failures, error=reason)
    return _Part(number, data_file, len(lines), failures, (len(data), len(named)),
                 (hashlib.sha256(data).hexdigest(), hashlib.sha256(named).hexdigest()))


def collect(parts):
    """The Written summary of the parts' results, in partition order (see PartsRun.finish, which
    also checks them and writes the manifest)."""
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
    results, stop = _gathered(client, collections, timeout, progress)
    if stop is not None:
        raise stop[1]
    return results


def _gathered(client, collections, timeout, progress):
    """(results, stop): what gather() waits for, the results of tasks not done being None, and stop
    None, or (the index of the task that failed or None, the error) when the wait ended early."""
    import time

    from distributed import wait

    futures = client.compute(list(collections))
    position = {future: i for i, future in enumerate(futures)}
    results = [None] * len(futures)
    pending = set(futures)
    alone_since = None
    try:
        while pending:
            try:
                done, pending = wait(pending, timeout=1.0, return_when="FIRST_COMPLETED")
            except TimeoutError:
                done = set()
            for future in sorted(done, key=position.get):
                try:
                    results[position[future]] = future.result()
                except Exception as error:   # the task's error, whatever it is, ends the wait
                    return results, (position[future], error)
            if progress is not None and done:
                progress(len(futures) - len(pending), len(futures))
            if not pending:
                break
            if client.nthreads():
                alone_since = None
            elif alone_since is None:
                alone_since = time.monotonic()
            elif time.monotonic() - alone_since > timeout:
                return results, (None, ClusterError(f"the cluster has had no workers for {timeout:g} s with "
                                                    f"{len(pending)} of {len(futures)} tasks left"))
    finally:
        for future in pending:
            future.cancel()
    return results, None


def _task_failure(error):
    """Why a task failed, for a user: Dask's KilledWorker text names only its task key."""
    if type(error).__name__ == "KilledWorker":
        tries = getattr(error, "allowed_failures", None)
        tried = f" (tried {tries + 1} time{'s' if tries else ''})" if isinstance(tries, int) else ""
        return (f"every worker that computed it died{tried}: a picture in it may take a worker down "
                "(run the tool on its pictures to find which)")
    return f"{type(error).__name__}: {error}"


def _unimportable_main_for(collections):
    """The main module's file that Dask's process scheduler would fail to import again in its
    worker processes (see tesk.histograms), when the collections would run there; else None."""
    import dask.base
    import dask.multiprocessing

    if dask.base.get_scheduler(collections=list(collections)) is not dask.multiprocessing.get:
        return None
    if dask.multiprocessing.get_context().get_start_method() == "fork":
        return None
    return unimportable_main()


class PartsMissing(RuntimeError):
    """A run of part files that did not write every partition. The folder then has no manifest.

    `missing` lists the partitions not written (MissingPart), `folder` is the output folder and
    `cause` the error that stopped the run, or None when each missing partition has its reason.
    """

    def __init__(self, folder, total, missing, cause=None):
        self.folder, self.total, self.missing, self.cause = folder, total, missing, cause
        first = next((part for part in missing if part.reason is not None), None)
        why = f": {os.path.basename(first.files[0])}: {first.reason}" if first is not None else ""
        super().__init__(f"{folder}: {len(missing)} of {total} partitions were not written{why}; the folder has "
                         "no manifest")

    def lines(self):
        """The missing partitions for a user, one line per failed partition or per run of partitions
        not computed, each naming the pictures it holds, then a line for the folder."""
        def pictures(paths):
            if len(paths) == 1:
                return f"its picture {paths[0]}"
            return f"{len(paths)} pictures, {paths[0]} to {paths[-1]}"

        out, run = [], []

        def flush():
            if run:
                paths = [path for part in run for path in part.paths]
                named = os.path.basename(run[0].files[0])
                if len(run) > 1:
                    named += f" to {os.path.basename(run[-1].files[0])}"
                # Such a part may still have been written, by a task the stop did not reach in
                # time: without a manifest no file of the folder counts, so none is said missing.
                out.append(f"{os.path.join(self.folder, named)}: not written as far as this run knows, it "
                           f"having stopped before the result came ({pictures(paths)})")
                run.clear()

        for part in self.missing:
            if part.reason is None and (not run or run[-1].number + 1 == part.number):
                run.append(part)
                continue
            flush()
            if part.reason is None:
                run.append(part)
            else:
                out.append(f"{part.files[0]}: not written: {part.reason} ({pictures(part.paths)})")
        flush()
        out.append(f"{self.folder}: {len(self.missing)} of {self.total} partitions missing, so no manifest was "
                   "written: the folder does not hold a whole run")
        return out


class PartsRun:
    """One run of part files into a folder, from its lock to its manifest.

    Made by Histograms.to_text and to_libsvm and Classification.to_text (compute=False gives it to
    the caller). Taking the
    folder's lock is the first thing it does: FolderInUse when another run holds it. compute()
    computes the parts and ends the run; a caller that computes .parts itself passes their results
    to finish(). Until either, or abandon(), the lock is held; as a context manager the run is
    abandoned on leaving unless it was finished. notice(text) is told of what a user should hear
    of (a lock taken over, an earlier run's part removed); without it the first gives a
    RuntimeWarning and the second is only in the result's `removed`.
    """

    def __init__(self, job, folder, labels, libsvm, classes, command, notice, precision=None, names=False):
        self.job, self.folder, self.libsvm, self.classes = job, folder, libsvm, classes
        self.precision, self.names = precision, names
        self.command = command if command is not None else shlex.join([sys.executable] + sys.argv)
        self.notice = notice
        suffix = "svm" if libsvm else "txt"
        width = max(5, len(str(max(job.npartitions - 1, 0))))
        self.files = [(os.path.join(folder, f"part-{n:0{width}d}.{suffix}"),
                       os.path.join(folder, f"part-{n:0{width}d}.names")) for n in range(job.npartitions)]
        self.items = job._items(labels)
        self.lock = FolderLock(folder, self.command, self._tell_takeover)
        self._parts = None

    def _tell_takeover(self, text):
        if self.notice is not None:
            self.notice(text)
        else:
            warnings.warn(text, RuntimeWarning, stacklevel=5)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.abandon()

    @property
    def parts(self):
        """One dask.delayed per partition, whose results finish() takes. Asking for them starts the
        writing: the folder's manifest, which will no longer describe it, is removed first."""
        import dask

        if self._parts is None:
            if not self.lock.held:
                raise RuntimeError(f"{self.folder}: this run has ended")
            manifest = os.path.join(self.folder, MANIFEST_NAME)
            if os.path.lexists(manifest):
                os.unlink(manifest)
            remove_temporaries(self.folder)   # no other run writes here while the lock is held
            if self.classes is not None:
                _write_whole(os.path.join(self.folder, "classes.txt"),
                             b"".join(name_line(name) for name in self.classes))
            # Not pure: each call writes its files again, even when an earlier call's results of the
            # same arguments are still held by the cluster.
            write = dask.delayed(_write_part, pure=False)
            lines = self.job._lines(self.libsvm, self.precision, self.names)
            self._parts = [write(lines, items, n, data, names, self.lock.path, self.lock.token)
                           for n, (items, (data, names)) in enumerate(zip(self.items, self.files))]
        return self._parts

    def compute(self, client=None, progress=None):
        """Computes the parts with `client` (whose workers check_workers has accepted), else with
        Dask's default scheduler, and finishes the run: Written, or PartsMissing when a partition
        was not written."""
        try:
            parts = self.parts
            if client is None:
                results, stop = list(self.job._compute_locally(parts)), None
            else:
                results, stop = _gathered(client, parts, self.job.timeout, progress)
        except BaseException:
            self.abandon()
            raise
        return self.finish(results, stop)

    def finish(self, results, stop=None):
        """Ends the run with the parts' results (None for a part not computed) and, when the
        computation ended early, stop = (the index of the part that failed or None, the error).

        When every part is in place: the part files of earlier runs that this run did not write are
        removed, the manifest is written, the lock given up and Written returned. Otherwise the lock
        is given up, no manifest is written, nothing of earlier runs is removed, and PartsMissing
        names the partitions not written.
        """
        try:
            missing = []
            for n, result in enumerate(results):
                reason = None
                if stop is not None and stop[0] == n:
                    reason = _task_failure(stop[1])
                elif result is None:
                    if stop is None:
                        reason = "it gave no result"
                elif result.error is not None:
                    reason = result.error
                elif not self._in_place(n, result):
                    reason = "its files changed after they were written"
                else:
                    continue
                items = self.items[n]
                missing.append(MissingPart(n, self.files[n], [item[0] for item in items],
                                           [item[1] for item in items], reason))
            if missing:
                cause = stop[1] if stop is not None and stop[0] is None else None
                error = PartsMissing(self.folder, len(self.files), missing, cause)
                if cause is not None:
                    raise error from cause
                raise error
            removed = self._remove_stale()
            remove_temporaries(self.folder)
            written = collect(results)
            self._write_manifest(results, written.failures)
            written.manifest = os.path.join(self.folder, MANIFEST_NAME)
            written.removed = removed
            return written
        finally:
            self.abandon()

    def abandon(self):
        """Gives up the lock; a run not finished leaves no manifest."""
        self.lock.release()

    def _in_place(self, n, result):
        try:
            return tuple(os.stat(name).st_size for name in self.files[n]) == tuple(result.sizes)
        except OSError:
            return False

    def _remove_stale(self):
        keep = {os.path.basename(name) for pair in self.files for name in pair}
        # An earlier run's class names would read as this run's, which has none.
        stale_classes = set() if self.classes is not None else {"classes.txt"}
        removed = []
        for name in sorted(os.listdir(self.folder)):
            if (_PART_FILE.match(name) and name not in keep) or name in stale_classes:
                path = os.path.join(self.folder, name)
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    continue
                except OSError as error:   # the manifest says which parts are this run's
                    if self.notice is not None:
                        self.notice(f"{path}: a part of an earlier run, not removed: {error.strerror or error}")
                    continue
                removed.append(path)
                if self.notice is not None:
                    self.notice(f"{path}: removed, a part of an earlier run")
        return removed

    def _write_manifest(self, results, failures):
        from ._output import manifest

        job = self.job
        settings = {**job._manifest_settings(), "kind": job._kind(self.libsvm), "pictures": len(job.paths)}
        if self.precision is not None:
            settings.update(precision=self.precision, names=self.names)
        parts = [(os.path.basename(data), os.path.basename(names), result.lines, result.sizes, result.digests)
                 for (data, names), result in zip(self.files, results)]
        document = manifest(self.command, settings, parts, failures,
                            "classes.txt" if self.classes is not None else None)
        _write_whole(os.path.join(self.folder, MANIFEST_NAME), document)


class _Job:
    """What a run over a list of pictures on the cluster shares: the paths, their partitions, the
    client and the local fallback. A subclass says what its workers write of each picture."""

    def _take_paths(self, paths, partition_size, client, timeout):
        self.partition_size = _checks.partition_size(partition_size)
        self.timeout = _checks.seconds(timeout, "timeout")
        if _checks.is_path(paths):
            paths = [paths]   # one picture, not the characters of its path
        try:
            paths = list(paths)
        except TypeError:
            raise TypeError(f"paths is a list of picture paths or one path, not {type(paths).__name__}") from None
        self.paths = [os.fsdecode(_checks.path(path, "a picture path")) for path in paths]
        for path in self.paths:
            if not path:
                raise ValueError("a picture path must not be empty")
        self.client = client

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
        client = self._client()
        if client is None:
            return self._compute_locally(collections)
        check_workers(client, self.timeout)
        return gather(client, collections, self.timeout)

    def _compute_locally(self, collections):
        """The collections computed by Dask's default scheduler. Its process scheduler starts
        processes that import the main module again, which a script read from standard input is
        not there for: the work then stays in this process, with one warning, as in
        tesk.histograms. Worker processes that die (those of a script whose work is not under
        `if __name__ == "__main__":` do) raise RuntimeError, as tesk.histograms's do."""
        import dask
        from concurrent.futures.process import BrokenProcessPool

        main = _unimportable_main_for(collections)
        if main is None:
            try:
                return dask.compute(*collections)
            except BrokenProcessPool as error:
                # A worker process that imports a script whose work is not under the guard runs
                # that work again, and dies of it (as tesk.histograms's workers do).
                raise RuntimeError(f"Dask's worker processes died ({error}); keep the work of a script that uses "
                                   'tesk.dask.histograms without client= under `if __name__ == "__main__":`, or '
                                   "give client=") from None
        warnings.warn(f"Dask's process scheduler needs worker processes that import the main module again, and "
                      f"{main!r} is not a file: computing in this process; run the script from a file, or give "
                      "client=", RuntimeWarning, stacklevel=4)
        return dask.compute(*collections, scheduler="synchronous")

    def _write(self, folder, labels, libsvm, compute, classes=None, command=None, notice=None, precision=None,
               names=False):
        # The workers write the files, from working folders not this process's.
        folder = os.path.abspath(os.fspath(folder))
        if os.path.exists(folder) and not os.path.isdir(folder):
            raise NotADirectoryError(f"{folder}: not a folder")
        client = self._client() if compute else None
        if client is not None:
            check_workers(client, self.timeout)   # before the folder is touched
        os.makedirs(folder, exist_ok=True)
        run = PartsRun(self, folder, labels, libsvm, classes, command, notice, precision, names)
        if not compute:
            return run
        with run:
            return run.compute(client)


def _model(model):
    """A tesk.Model, the one given or read from the path given."""
    return model if isinstance(model, Model) else Model(model)


# Defaults told apart from the same values given, which do not go with a model.
_NOT_NORMALIZED, _UNRAISED, _TURNED = default_of(False), default_of(1), default_of(True)


class Histograms(_Job):
    """The histograms of a list of picture paths, computed on Dask's workers partition by partition.

    Made by tesk.dask.histograms; nothing is computed until a result is asked for.
    """

    def __init__(self, paths, spec, border, normalize, filter, partition_size, client, timeout=30.0, grid=None,
                 power=_UNRAISED, orientation=_TURNED, max_megapixels=None, model=None):
        self._model_path = None
        if model is not None:
            # The model's features are what it was trained on: another setting would make others.
            given = [name for name, value in (("spec", spec), ("border", border), ("normalize", normalize),
                                              ("filter", filter), ("grid", grid), ("power", power))
                     if value is not None and not is_default(value)]
            spec, border, normalize, grid, power, orientation = _model_features(model, given, orientation,
                                                                                "dask_histograms")
            self._model_path = os.fsdecode(model) if _checks.is_path(model) else model._path
        spec = DEFAULT_SPECIFICATION if spec is None else spec
        system = System(spec)   # a refused specification fails here, before any task exists
        # Every argument is checked here, as tesk.histograms checks its own, so that a bad one is
        # raised rather than repeated as the failure of every picture.
        self.border = _checks.border(border)
        self.normalize = _checks.flag(normalize, "normalize")
        self.filter = _checks.fraction(filter)
        self.grid = _checks.grid(grid)
        error = _options.excluded("dask_histograms", "grid", _given_names(filter=self.filter, grid=self.grid))
        if error is not None:
            raise error
        _checks.no_filter_with_set(len(system.joint_histograms) > 1, self.filter, "dask_histograms")
        self.power = _checks.power(power)
        self.orientation = _checks.flag(orientation, "orientation")
        self.max_megapixels = _checks.megapixels(max_megapixels)
        self._take_paths(paths, partition_size, client, timeout)
        self.specification = system.specification
        self._system_border = system.border
        self.size = key_count(system, self.grid)
        # The words of a picture's refusal: the package's; the command sets the tool's.
        self._words = "package"

    def _features(self):
        return _Features(self.specification, self.border, self.normalize, self.filter, self.grid, self.power,
                         self.orientation, self.max_megapixels, self._words)

    def _lines(self, libsvm, precision, names):
        return _HistogramLines(self._features(), libsvm, 17 if precision is None else precision, names)

    def _kind(self, libsvm):
        return "libsvm" if libsvm else "text"

    def _manifest_settings(self):
        border = self.border if self.border is not None else self._system_border
        return {"specification": self.specification, "border": border, "normalize": self.normalize,
                "filter": self.filter, "grid": self.grid, "power": self.power, "orientation": self.orientation,
                "max_megapixels": self.max_megapixels,
                "model": self._model_path}

    @property
    def bag(self):
        """A dask.bag.Bag of Row(index, path, keys, values, reason), one partition per task.

        keys (int64) and values (float64) are the histogram's occupied bins in key order; a
        picture that failed has None for both and its reason.
        """
        import dask
        import dask.bag

        compute = dask.delayed(_rows, pure=True)
        return dask.bag.from_delayed([compute(self._features(), items) for items in self._items()])

    def to_sparse(self):
        """A scipy.sparse CSR matrix, one row per path in input order; the columns are the keys.

        A picture that fails leaves its row empty and is listed in the result's `failures`
        (index, path, reason), with one RuntimeWarning for all, as tesk.histograms does.
        """
        return sparse_rows(self._run(self.bag)[0] if self.paths else [], self.size)

    def to_text(self, folder, compute=True, command=None, notice=None, *, precision=17, names=False):
        """Writes part-00000.txt ... in `folder`: the tool's text lines, one per picture, the numbers
        in `precision` significant digits (1 to 17, as tesk histogram --precision); names=True
        begins each line with the picture's path and a tab, as tesk histogram --names.

        See to_libsvm for the files, the names files, the folder's lock and manifest and what is
        returned.
        """
        return self._write(folder, None, False, compute, command=command, notice=notice,
                           precision=_precision(precision), names=_checks.flag(names, "names"))

    def to_libsvm(self, folder, labels=0, classes=None, compute=True, command=None, notice=None, *, precision=17):
        """Writes part-00000.svm ... in `folder`: LibSVM data lines, one per picture, the index
        being the bin key, as `tesk histogram --libsvm` writes them, the values in `precision`
        significant digits (1 to 17).

        labels: one label for all, or one per path. classes=DIR labels each path by the subfolder
        of DIR it lies in, as class_pictures(DIR) does, and writes the class names, one a line in
        label order, to `folder`/classes.txt; labels is then not given.

        Each partition writes its data file and part-NNNNN.names (the path of every written
        line, escaped as escaped_for_line does), each whole or not at all; a picture that fails
        writes no line. The run holds the folder's lock (LOCK_NAME) throughout: FolderInUse when
        another run holds it; one of a process of this machine that is gone is taken over. When
        every part is in place, the part files of an earlier run that this run did not write are
        removed and the manifest (MANIFEST_NAME; read_manifest) is written last, so that a folder
        with a manifest holds this run's lines once. A run that does not write every partition
        removes nothing, leaves no manifest and raises PartsMissing naming them. Returns
        Written(files, lines, failures); with compute=False, the PartsRun, lock taken, to
        compute. command: what the lock and manifest name as the run's command (this process's
        command line when None); notice(text): told of a lock taken over and of each earlier part
        removed (see PartsRun).
        """
        precision = _precision(precision)
        if classes is not None:
            if not isinstance(labels, (int, np.integer)) or labels != 0:
                raise ValueError("classes=DIR labels the pictures by subfolder: labels is not given with it")
            labels, names = self._class_labels(classes)
        elif _checks._is_whole(labels):
            labels, names = [_checks.whole(labels, "labels", lowest=-_checks.INT_MAX - 1)] * len(self.paths), None
        else:
            # Checked here rather than met by every partition's worker.
            try:
                labels = list(labels)
            except TypeError:
                raise TypeError(f"labels is a whole number or one per picture, not {type(labels).__name__}") from None
            labels = [_checks.whole(label, "a label", lowest=-_checks.INT_MAX - 1) for label in labels]
            names = None
            if len(labels) != len(self.paths):
                raise ValueError(f"{len(labels)} labels for {len(self.paths)} pictures")
        return self._write(folder, labels, True, compute, names, command, notice, precision)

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


def _precision(value):
    """Significant digits of the numbers written, a whole number from 1 to 17 (tesk histogram
    --precision)."""
    entry = _options.option("precision", "histogram")
    digits = _checks.whole(value, "precision")
    if not _options.inside(entry, digits):
        raise ValueError(f"precision needs a whole number from {entry.lowest:g} to {entry.highest:g}, not {digits}")
    return digits


class Classification(_Job):
    """The classes a model of tesk train gives a list of picture paths, computed on Dask's workers
    partition by partition. Made by tesk.dask.classify; nothing is computed until to_text."""

    def __init__(self, paths, model, probability, orientation, max_megapixels, partition_size, client, timeout):
        self.model = _model(model)
        self.probability = _checks.flag(probability, "probability")
        if self.probability and not self.model.has_probability:
            raise ValueError(f"{self.model._path}: {self.model._no_probabilities}")
        self.orientation = None if orientation is None else _checks.flag(orientation, "orientation")
        self.max_megapixels = _checks.megapixels(max_megapixels)
        self._take_paths(paths, partition_size, client, timeout)
        self._words = "package"   # the command sets the tool's

    def _lines(self, libsvm, precision, names):
        # The workers read the model from its file, as they read the pictures.
        return _ClassLines(os.path.abspath(self.model._path), self.probability, self.orientation,
                           self.max_megapixels, self._words)

    def _kind(self, libsvm):
        return "classes"

    def _manifest_settings(self):
        return {"model": self.model._path, "probability": self.probability, "orientation": self.orientation,
                "max_megapixels": self.max_megapixels}

    def to_text(self, folder, compute=True, command=None, notice=None):
        """Writes part-00000.txt ... in `folder`: for each picture that could be classified, its
        path and class, and with probability NAME:P for every class in the model's order, apart
        by tabs, as tesk classify prints them (the class is the one LibSVM's decision function
        votes for, which the largest probability can disagree with). A part-NNNNN.names beside
        each names its lines' pictures; the folder's lock and manifest are as for
        Histograms.to_libsvm."""
        return self._write(folder, None, False, compute, command=command, notice=notice)


@_options.document("dask_histograms", "spec", "border", "normalize", "filter", "grid", "power", "orientation",
                   "max_megapixels", "model", "partition_size", "timeout")
def histograms(paths, spec=None, border=None, normalize=_NOT_NORMALIZED, filter=None, partition_size=256, client=None,
               timeout=30.0, *, grid=None, power=_UNRAISED, orientation=_TURNED, max_megapixels=None, model=None):
    """The histograms of the pictures at `paths`, computed on a Dask cluster.

    paths: a list of paths (str, bytes or os.PathLike); one path alone is one picture. A
    histogram that filter leaves without bins is a result, as in the tool.

    {keywords}

    client: the distributed.Client to compute with; None uses Dask's default scheduler (the
    current client, if there is one). Its process scheduler starts workers that import the main
    module again: a script keeps its work under `if __name__ == "__main__":` (workers that die,
    as those of a script without do, raise RuntimeError saying so), and one read from standard
    input computes in this process, with one warning. Every argument is checked here, before
    anything is sent: TypeError or ValueError naming it, as tesk.histograms raises. Returns a
    Histograms: .to_sparse(), .to_libsvm(folder, ...), .to_text(folder) or .bag.
    """
    return Histograms(paths, spec, border, normalize, filter, partition_size, client, timeout, grid, power,
                      orientation, max_megapixels, model)


def classify(paths, model, probability=False, orientation=None, max_megapixels=None, partition_size=256,
             client=None, timeout=30.0):
    """The class of every picture at `paths` by `model` (a tesk.Model or a model file of tesk
    train, of support vectors or nearest neighbours), computed on a Dask cluster as tesk classify
    computes it.

    The workers read the model from its file and each picture from its path, which must name the
    same files on every worker. probability=True also gives each class's probability (the model
    must have been trained with --probability: ValueError otherwise, in tesk classify's words).
    orientation and max_megapixels as for tesk.Model.predict: None reads the pictures as the model
    records, False their stored pixels whatever it records (--no-orientation). partition_size, client and
    timeout as for histograms. Returns a Classification: .to_text(folder) writes the lines.
    """
    return Classification(paths, model, probability, orientation, max_megapixels, partition_size, client, timeout)
