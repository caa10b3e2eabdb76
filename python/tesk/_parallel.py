"""Histograms of many pictures as the rows of one sparse matrix, in worker processes if asked."""
import atexit
import multiprocessing
import os
import threading
import time
import warnings

import numpy as np

from . import _checks, _options
from ._shared import (DEFAULT_SPECIFICATION, UNSET, Failure, default_of, is_default, processors, spec_argument,
                      unimportable_main, with_failures)
from ._tesk import Model, System, _refuse_cell_counts

# The worker side: the systems built so far, by specification, so that a kept pool serves calls
# with different specifications. A few are kept; the oldest goes first.
_worker_systems = {}
_WORKER_SYSTEMS_KEPT = 8


def _worker_system(specification):
    system = _worker_systems.get(specification)
    if system is None:
        if len(_worker_systems) >= _WORKER_SYSTEMS_KEPT:
            del _worker_systems[next(iter(_worker_systems))]
        system = _worker_systems[specification] = System(specification)
    return system


def _one(system, index, picture, border, normalize, filter, bgr, grid, power, orientation, max_megapixels=None,
         cell_counts=False, jobs=1):
    """(index, keys, values, None), or (index, None, None, reason) when the picture fails."""
    try:
        h = system.histogram(picture, border=border, normalize=normalize, filter=filter, bgr=bgr, grid=grid,
                             power=power, orientation=orientation, max_megapixels=max_megapixels,
                             cell_counts=cell_counts, _jobs=jobs)
    except (ValueError, TypeError, MemoryError) as error:
        return index, None, None, str(error)
    return index, h.keys, h.values, None


def _pack(results):
    """Results (index, keys, values, reason) of consecutive tasks, packed: each one's number of
    bins, all their keys and values concatenated, and the reasons of those that failed by position.
    A pack of small pictures travels from a worker as four objects rather than two arrays a
    picture, and packs become the matrix's arrays without a step a picture."""
    lengths = np.zeros(len(results), dtype=np.int64)
    keys, values, reasons = [], [], {}
    for n, (_, k, v, reason) in enumerate(results):
        if reason is not None:
            reasons[n] = reason
            continue
        lengths[n] = len(k)
        keys.append(k)
        values.append(v)
    return (lengths, np.concatenate(keys) if keys else np.empty(0, np.int32),
            np.concatenate(values) if values else np.empty(0), reasons)


def _packed(system, tasks, options):
    return _pack([_one(system, index, picture, *options) for index, picture in tasks])


def _work_chunk(specification, options, tasks):
    return _packed(_worker_system(specification), tasks, options)


def _context():
    # Never fork: a child forked from a threaded process can inherit a lock some other thread held.
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")


_GUARD = 'keep the work of a script that uses jobs > 1 under `if __name__ == "__main__":`'


# The kept pool. Starting worker processes costs a good part of a second (a forkserver, then each
# worker importing the package and NumPy), more than thousands of small pictures take, so one pool
# is kept between calls and started again only for another number of jobs, after a break, or once
# close_workers() (or the end of a `with tesk.Workers()` block) has shut it down. At exit it is
# shut down; a forked child forgets it, as its workers and their pipes belong to the parent.
_pool = None            # ProcessPoolExecutor, or None
_pool_jobs = 0
_abandoned = []         # pools a forked child inherited: never used nor collected there
_pool_lock = threading.Lock()   # calls from several threads share one pool

# What starting a pool costs, in seconds: an estimate until a start has been timed, then the
# longest start timed in this process. And what handing work to a running pool costs a call.
_START_SECONDS_BEFORE_TIMING = 0.3
_start_seconds = None
_HANDING_SECONDS = 0.005

# Workers are worth starting when the time they save is this many times what they cost: the
# estimate of the rest comes from the first pictures, which need not be typical.
_WORTH = 3.0

# The first pictures are computed here for this long before the rest is estimated from them, and
# the estimate is made again at each such interval, with all the pictures computed so far.
_PROBE_SECONDS = 0.02


def _forget_pool_in_child():
    global _pool, _pool_jobs, _pool_lock
    # The lock too: another thread of the parent may have held it at the fork.
    _pool_lock = threading.Lock()
    if _pool is not None:
        _abandoned.append(_pool)
    _pool, _pool_jobs = None, 0


os.register_at_fork(after_in_child=_forget_pool_in_child)


def close_workers():
    """Shuts down the worker processes that tesk.histograms keeps between calls, waiting for them
    to end; the next call with jobs > 1 starts new ones if its work is worth it. A call of another
    thread that is using them computes what they had not begun in its own process. Also done at
    exit. Does nothing when no workers are running."""
    global _pool, _pool_jobs
    with _pool_lock:
        pool, _pool, _pool_jobs = _pool, None, 0
    if pool is not None:
        _shut_down(pool)


def _shut_down(pool):
    # Work not begun is cancelled: a call of another thread that handed it out computes it itself.
    pool.shutdown(wait=True, cancel_futures=True)


atexit.register(close_workers)


class Workers:
    """A block that keeps the worker processes of tesk.histograms for its duration and shuts them
    down at its end (close_workers()), so that no process outlives it:

        with tesk.Workers():
            for batch in batches:
                rows = tesk.histograms(batch, jobs=8)

    Outside such a block the workers are kept until close_workers() or exit.
    """

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        close_workers()
        return False


def _startup_seconds(jobs):
    """What using `jobs` workers costs a call before any work is done: nearly nothing with the
    kept pool of that size, a start otherwise."""
    if _pool is not None and _pool_jobs == jobs:
        return _HANDING_SECONDS
    return _start_seconds if _start_seconds is not None else _START_SECONDS_BEFORE_TIMING


def worth_workers(seconds_each, remaining, jobs, startup_seconds):
    """Whether handing `remaining` pictures, estimated at `seconds_each` seconds each here, to
    `jobs` workers is worth what they cost before they work (`startup_seconds`): the time saved,
    all but one job's share of the work, must be _WORTH times that cost."""
    if jobs < 2 or remaining < 2:
        return False
    return seconds_each * remaining * (1.0 - 1.0 / min(jobs, remaining)) >= _WORTH * startup_seconds


def _worker_pid():
    return os.getpid()


def _kept_pool(jobs):
    """The kept pool of `jobs` workers, and the time it was started at with the round trips through
    each of its workers when it is started here (None and [] when it was running)."""
    global _pool, _pool_jobs
    from concurrent.futures import ProcessPoolExecutor

    with _pool_lock:
        if _pool is not None and _pool_jobs == jobs:
            return _pool, None, []
        previous = _pool
        started = time.perf_counter()
        _pool, _pool_jobs = ProcessPoolExecutor(jobs, mp_context=_context()), jobs
        # Workers start as work is submitted: a first round trip through each tells when all run,
        # the package imported (a function of it travels by name).
        trips = [_pool.submit(_worker_pid) for _ in range(jobs)]
        pool = _pool
    if previous is not None:
        _shut_down(previous)
    return pool, started, trips


def _in_workers(system, tasks, jobs, specification, options):
    """The results of the tasks (index, picture), computed in the kept pool of `jobs` workers and
    here, as packs (see _packed) in task order. This process computes the last chunks while the
    workers start and while they compute the first.

    A worker that dies (at start, when the main module cannot be imported again in it, or later)
    breaks the pool; the tasks not done are given to a new pool once, and a second break raises
    RuntimeError, so that workers are never started again and again.
    """
    global _start_seconds
    from concurrent.futures import FIRST_COMPLETED, CancelledError, wait
    from concurrent.futures.process import BrokenProcessPool

    size = max(1, len(tasks) // (8 * jobs))
    chunks = [tasks[start:start + size] for start in range(0, len(tasks), size)]
    results = [None] * len(chunks)
    for attempt in (1, 2):
        try:
            pool, started, trips = _kept_pool(jobs)
            ends = []
            for trip in trips:
                trip.add_done_callback(lambda _: ends.append(time.perf_counter()))
            pending = [n for n in range(len(chunks)) if results[n] is None]
            while pending and not all(trip.done() for trip in trips):
                n = pending.pop()
                results[n] = _packed(system, chunks[n], options)
            for trip in trips:
                trip.result()
            if trips:
                _start_seconds = max(_start_seconds or 0.0, max(ends) - started)
            # The workers take chunks from the front, this process from the back, until they meet.
            # A few chunks a worker are handed out ahead, and no more, so that nothing handed out
            # is ever taken back.
            front, back, out = 0, len(pending), {}
            while front < back or out:
                while front < back and len(out) < 2 * jobs:
                    out[pool.submit(_work_chunk, specification, options, chunks[pending[front]])] = pending[front]
                    front += 1
                if front < back:
                    back -= 1
                    results[pending[back]] = _packed(system, chunks[pending[back]], options)
                    done = [future for future in out if future.done()]
                else:
                    done, _ = wait(out, return_when=FIRST_COMPLETED)
                for future in done:
                    results[out.pop(future)] = future.result()
            break
        except CancelledError:
            # The pool was shut down meanwhile, by another thread: the rest is done here.
            for n in range(len(chunks)):
                if results[n] is None:
                    results[n] = _packed(system, chunks[n], options)
            break
        except BrokenProcessPool as error:
            close_workers()
            if attempt == 2:
                raise RuntimeError(f"worker processes died twice ({error}); {_GUARD}, or use jobs=1") from None
    return results


def _compute(system, tasks, options, jobs, specification, clock=time.perf_counter):
    """The results of the tasks as packs (see _packed) in task order: here, and in workers once
    the pictures computed here so far say that the rest is worth them."""
    if jobs < 2:
        return [_packed(system, tasks, options)]
    began = clock()
    check = began + _PROBE_SECONDS
    results = []
    for index, picture in tasks:
        results.append(_one(system, index, picture, *options))
        now = clock()
        if now >= check:
            if worth_workers((now - began) / len(results), len(tasks) - len(results), jobs, _startup_seconds(jobs)):
                return [_pack(results)] + _in_workers(system, tasks[len(results):], jobs, specification, options)
            check = now + _PROBE_SECONDS
    return [_pack(results)]


def _given_names(**values):
    """The names of the checked keywords that are given (not None)."""
    return [name for name, value in values.items() if value is not None]


# The defaults that model= is told apart from: given with a model, they contradict it.
_NOT_NORMALIZED, _UNRAISED, _TURNED = default_of(False), default_of(1), default_of(True)


def _model_features(model, given, orientation, use="histograms"):
    """The keywords of the model's features: its specification with its ranges, its border, grid,
    normalisation and power, and its reading of paths unless `orientation` is given. `given`
    names the keywords given beside it, in the signature's order: the first is refused."""
    error = _options.excluded(use, "model", given[:1] + ["model"])
    if error is not None:
        raise error
    if not isinstance(model, Model):
        if not _checks.is_path(model):
            raise TypeError(f"model is a tesk.Model or the path of a model file, not {type(model).__name__}")
        # The warning of a format-1 file points at the caller of histograms, not here.
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            model = Model(model)
        for warning in said:
            warnings.warn(warning.message, warning.category, stacklevel=3)
    if is_default(orientation):
        orientation = True if model.orientation is None else model.orientation
    return model.specification, model.border, True, model.grid, model.power, orientation


def key_count(system, grid):
    """The keys of the system's histograms with `grid` (None or N): each joint histogram's bins
    times its cells, summed over a set's, as the set lays them out one after the other."""
    cells = 1 if grid is None else int(grid) ** 2
    return sum(int(np.prod(bins, dtype=np.int64)) * cells for _, bins in system.joint_histograms)


@_options.document("histograms", "spec", "border", "normalize", "filter", "grid", "power", "orientation",
                   "max_megapixels", "cell_counts", "jobs", "model")
def histograms(pictures, spec=None, border=None, normalize=_NOT_NORMALIZED, filter=None, bgr=False, jobs=1, grid=None,
               power=_UNRAISED, orientation=_TURNED, max_megapixels=None, cell_counts=False, *, model=None,
               specification=UNSET):
    """The histograms of `pictures` as a scipy.sparse CSR matrix, one row per picture in input order.

    pictures: arrays, PIL images or paths (a list, or an array of shape N x H x W [x C]); one path
    (str, bytes or os.PathLike) or one PIL image is one picture, a matrix of one row. The
    columns are the keys: the product of the bin counts of the specification times N x N cells
    with a grid of N; for a set ("A ; B"), the sum of its joint histograms' keys, each one's
    after those before it. bgr: a 3- or 4-channel array is in OpenCV's blue-green-red order.

    {keywords}

    The old name of spec, `specification`, is still taken, with a DeprecationWarning, until tesk
    0.3.0. With jobs > 1 each computation may use its share of the memory, and a picture refused
    for its size fails like any other. Worker processes are used when the work is worth their
    start: the first pictures are computed here and timed, and the rest goes to the workers only
    when the time they would save is a few times what they cost (small jobs stay here, so jobs > 1
    is never much slower than jobs=1). The workers are kept for later calls with the same jobs
    until tesk.close_workers(), the end of a `with tesk.Workers():` block, or exit; a forked child
    starts its own. Rows and failures are the same, in the same order, however the work is shared.
    The workers are started by forkserver or spawn, and import the main module again: a script
    keeps its work under `if __name__ == "__main__":`, and one read from standard input computes in
    this process, with one warning. Workers that die twice raise RuntimeError. Inside a daemonic
    process (a multiprocessing or Dask worker), which cannot have children, the work stays in this
    process. A picture that fails leaves its row empty, is listed in the result's `failures`
    (index, path, reason) and gives one warning for all.
    """
    spec = spec_argument(spec, specification, "histograms")
    if model is not None:
        given = [name for name, value in (("spec", spec), ("border", border), ("normalize", normalize),
                                          ("filter", filter), ("grid", grid), ("power", power),
                                          ("cell_counts", cell_counts or None))
                 if value is not None and not is_default(value)]
        spec, border, normalize, grid, power, orientation = _model_features(model, given, orientation)
    spec = DEFAULT_SPECIFICATION if spec is None else spec
    system = System(spec)   # a bad specification fails here, before any worker starts
    # Every argument is checked once here, so that a bad one is raised rather than repeated as
    # the failure of every picture.
    border, grid, power, jobs = _checks.border(border), _checks.grid(grid), _checks.power(power), _checks.jobs(jobs)
    filter = _checks.fraction(filter)
    normalize, bgr = _checks.flag(normalize, "normalize"), _checks.flag(bgr, "bgr")
    orientation = _checks.flag(orientation, "orientation")
    error = _options.excluded("histograms", "grid", _given_names(filter=filter, grid=grid))
    if error is not None:
        raise error
    _checks.no_filter_with_set(len(system.joint_histograms) > 1, filter, "histograms")
    cell_counts = _checks.flag(cell_counts, "cell_counts")
    _refuse_cell_counts(cell_counts, grid is not None, normalize)
    if jobs == 0:
        jobs = processors()
    pictures = _checks.pictures(pictures)
    max_megapixels = _checks.megapixels(max_megapixels)
    if multiprocessing.current_process().daemon:
        jobs = 1
    main = unimportable_main() if jobs > 1 else None
    if main is not None:
        warnings.warn(f"jobs={jobs} needs worker processes that import the main module again, and {main!r} is "
                      f"not a file: computing in this process; run the script from a file and {_GUARD}",
                      RuntimeWarning, stacklevel=2)
        jobs = 1
    # Each picture is converted where it is computed, by System.histogram: a picture that is not
    # one fails there, with the same reason.
    tasks = list(enumerate(pictures))
    # With jobs > 1 every computation, here or in a worker, has its share of the memory, as the
    # tool's --jobs have.
    options = (border, normalize, filter, bgr, grid, power, orientation, max_megapixels, cell_counts, jobs)
    packs = _compute(system, tasks, options, jobs, spec)
    return _matrix_of_packs(packs, tasks, key_count(system, grid))


def _matrix_of_packs(packs, tasks, size):
    """The CSR matrix of the packs of all the tasks, in order, as sparse_rows makes it."""
    from scipy import sparse

    failures = []
    first = 0
    for lengths, _, _, reasons in packs:
        for n in sorted(reasons):
            index, picture = tasks[first + n]
            path = os.fsdecode(picture) if _checks.is_path(picture) else None
            failures.append(Failure(index, path, reasons[n]))
        first += len(lengths)
    indptr = np.zeros(len(tasks) + 1, dtype=np.int64)
    if packs:
        np.cumsum(np.concatenate([pack[0] for pack in packs]), out=indptr[1:])
    keys = np.concatenate([np.asarray(pack[1], dtype=np.int32) for pack in packs] or [np.empty(0, np.int32)])
    values = np.concatenate([np.asarray(pack[2], dtype=np.float64) for pack in packs] or [np.empty(0)])
    matrix = sparse.csr_matrix((values, keys, indptr), shape=(len(tasks), size))
    return with_failures(matrix, failures)


