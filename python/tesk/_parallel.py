"""Histograms of many pictures as the rows of one sparse matrix, in worker processes if asked."""
import collections
import multiprocessing
import os
import sys
import warnings

import numpy as np

# A picture whose row stays empty: its position in the input, its path (None for an array) and why.
Failure = collections.namedtuple("Failure", "index path reason")

_worker_system = None


def _start_worker(specification):
    global _worker_system
    from . import System
    _worker_system = System(specification)


def _one(system, index, picture, border, normalize, filter, bgr, grid, power, orientation, max_megapixels=None,
         jobs=1):
    """(index, keys, values, None), or (index, None, None, reason) when the picture fails."""
    if isinstance(picture, TypeError):   # not a picture at all, found while converting
        return index, None, None, str(picture)
    try:
        h = system.histogram(picture, border=border, normalize=normalize, filter=filter, bgr=bgr, grid=grid,
                             power=power, orientation=orientation, max_megapixels=max_megapixels, _jobs=jobs)
    except (ValueError, TypeError, MemoryError) as error:
        return index, None, None, str(error)
    return index, h.keys, h.values, None


def _work(task):
    return _one(_worker_system, *task)


def _work_chunk(tasks):
    return [_work(task) for task in tasks]


def _context():
    # Never fork: a child forked from a threaded process can inherit a lock some other thread held.
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")


def _unimportable_main():
    """The file a worker would run as the main module when it is not there to run ("<stdin>" for a
    script read from standard input), else None. An interactive session has no such file and
    needs none, and a main module run by name (python -m) is imported by name."""
    main = sys.modules.get("__main__")
    if getattr(getattr(main, "__spec__", None), "name", None):
        return None
    path = getattr(main, "__file__", None)
    return path if path is not None and not os.path.isfile(path) else None


_GUARD = 'keep the work of a script that uses jobs > 1 under `if __name__ == "__main__":`'


def failure_text(failure):
    """A failure for a user: its path or position, then its reason, the path said once."""
    where = failure.path if failure.path is not None else f"picture {failure.index}"
    return failure.reason if failure.reason.startswith(f"{where}: ") else f"{where}: {failure.reason}"


def _in_workers(tasks, jobs, specification):
    """The results of the tasks, computed in `jobs` worker processes, in task order.

    A worker that dies (at start, when the main module cannot be imported again in it, or later)
    breaks the pool; the tasks not done are given to a new pool once, and a second break raises
    RuntimeError, so that workers are never started again and again.
    """
    from concurrent.futures import ProcessPoolExecutor, as_completed
    from concurrent.futures.process import BrokenProcessPool

    size = max(1, len(tasks) // (4 * jobs))
    chunks = [tasks[start:start + size] for start in range(0, len(tasks), size)]
    results = [None] * len(chunks)
    for attempt in (1, 2):
        try:
            with ProcessPoolExecutor(min(jobs, len(chunks)), mp_context=_context(), initializer=_start_worker,
                                     initargs=(specification,)) as pool:
                futures = {pool.submit(_work_chunk, chunk): n for n, chunk in enumerate(chunks) if results[n] is None}
                for future in as_completed(futures):
                    results[futures[future]] = future.result()
            break
        except BrokenProcessPool as error:
            if attempt == 2:
                raise RuntimeError(f"worker processes died twice ({error}); {_GUARD}, or use jobs=1") from None
    return [result for chunk in results for result in chunk]


def histograms(pictures, specification=None, border=None, normalize=False, filter=None, bgr=False, jobs=1, grid=None,
               power=1, orientation=True, max_megapixels=None):
    """The histograms of `pictures` as a scipy.sparse CSR matrix, one row per picture in input order.

    pictures: arrays, PIL images or paths (a list, or an array of shape N x H x W [x C]); one path
    (str, bytes or os.PathLike) or one PIL image is one picture, a matrix of one row. The
    columns are the keys: the product of the bin counts of `specification` (the tool's default
    when None), times N x N cells with `grid` N (see System.histogram for grid, power,
    orientation and max_megapixels; by default each of the jobs may use its share of the memory,
    and a picture refused for its size fails like any other). jobs > 1 computes in that many
    worker processes, started by forkserver or spawn, which import the main module again: a script keeps its work under
    `if __name__ == "__main__":`, and one read from standard input computes in this process, with
    one warning. Workers that die twice raise RuntimeError. Inside a daemonic process (a
    multiprocessing or Dask worker), which cannot have children, the work stays in this process. A picture that fails leaves its row empty, is listed in the
    result's `failures` (index, path, reason) and gives one warning for all.
    """
    from . import DEFAULT_SPECIFICATION, System, _checks, _picture

    specification = DEFAULT_SPECIFICATION if specification is None else specification
    system = System(specification)   # a bad specification fails here, before any worker starts
    # Every argument is checked once here, so that a bad one is raised rather than repeated as
    # the failure of every picture.
    border, grid, power, jobs = _checks.border(border), _checks.grid(grid), _checks.power(power), _checks.jobs(jobs)
    filter = _checks.fraction(filter)
    normalize, bgr = _checks.flag(normalize, "normalize"), _checks.flag(bgr, "bgr")
    orientation = _checks.flag(orientation, "orientation")
    if grid is not None and filter is not None:
        raise ValueError("filter does not go with a grid, whose cells are normalised")
    pictures = _checks.pictures(pictures)
    max_megapixels = _checks.megapixels(max_megapixels)
    if multiprocessing.current_process().daemon:
        jobs = 1
    main = _unimportable_main() if jobs > 1 else None
    if main is not None:
        warnings.warn(f"jobs={jobs} needs worker processes that import the main module again, and {main!r} is "
                      f"not a file: computing in this process; run the script from a file and {_GUARD}",
                      RuntimeWarning, stacklevel=2)
        jobs = 1
    tasks = []
    for index, picture in enumerate(pictures):
        try:
            converted = _picture(picture)
        except TypeError as error:
            converted = error
        tasks.append((index, converted, border, normalize, filter, bgr, grid, power, orientation, max_megapixels))
    if jobs > 1 and len(tasks) > 1:
        # Each worker computes with its share of the memory, as the tool's --jobs do.
        tasks = [task + (jobs,) for task in tasks]
        results = _in_workers(tasks, jobs, specification)
    else:
        results = [_one(system, *task) for task in tasks]

    rows = ((index, os.fsdecode(task[1]) if isinstance(task[1], bytes) else None, k, v, reason)
            for (index, k, v, reason), task in zip(results, tasks))
    size = int(np.prod(system.bin_counts, dtype=np.int64)) * (int(grid) ** 2 if grid is not None else 1)
    return sparse_rows(rows, size)


def sparse_rows(rows, size):
    """The rows (index, path, keys, values, reason) as a CSR matrix of `size` columns, in their
    order: a failed row (reason not None) is left empty and listed in the matrix's `failures`,
    with one warning for all, attributed to the caller of the public function that called this."""
    from scipy import sparse

    failures = []
    keys, values, indptr = [], [], [0]
    for index, path, k, v, reason in rows:
        if reason is not None:
            failures.append(Failure(index, path, reason))
            k = v = np.empty(0)
        keys.append(np.asarray(k, dtype=np.int32))
        values.append(np.asarray(v, dtype=np.float64))
        indptr.append(indptr[-1] + len(k))
    matrix = sparse.csr_matrix((np.concatenate(values) if values else np.empty(0),
                                np.concatenate(keys) if keys else np.empty(0, dtype=np.int32),
                                np.asarray(indptr, dtype=np.int64)), shape=(len(indptr) - 1, size))
    matrix.failures = failures
    if failures:
        warnings.warn(f"{len(failures)} of {len(indptr) - 1} pictures failed and have empty rows (first: "
                      f"{failure_text(failures[0])}); see the result's failures", RuntimeWarning, stacklevel=3)
    return matrix
