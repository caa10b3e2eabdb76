"""Threads and processes: concurrent calls give the serial results, the GIL is free while the
library computes, and tesk.histograms gives the same rows in worker processes."""
import multiprocessing
import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tesk
from tesk import _parallel
from conftest import random_picture, same_histogram

SPEC = "Lx(1,8)+Ly(2,8)+Lxy(1.5,4)"


def test_concurrent_calls_give_the_serial_results():
    system = tesk.System(SPEC)
    pictures = [random_picture(30 + i, 40 + 2 * i, 3 if i % 2 else None, seed=i) for i in range(24)]
    serial = [system.histogram(p) for p in pictures]
    serial_maps = [[m.copy() for m in system.maps(p)] for p in pictures]
    shared = tesk.System(SPEC)

    def work(i):
        # Half the threads share one system, half build their own; maps are dropped on this thread.
        s = shared if i % 2 else tesk.System(SPEC)
        h = s.histogram(pictures[i % len(pictures)])
        maps = s.maps(pictures[i % len(pictures)])
        same_maps = all(np.array_equal(a, b) for a, b in zip(maps, serial_maps[i % len(pictures)]))
        return h, same_maps

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(work, range(96)))
    for i, (h, same_maps) in enumerate(results):
        assert same_histogram(h, serial[i % len(pictures)]), i
        assert same_maps, i


def test_other_threads_run_while_the_library_computes():
    system = tesk.System("Lxx(4,16)+Lyy(4,16)+Lxy(4,16)")
    picture = random_picture(1536, 1536, seed=1)
    span = {}

    def compute():
        span["start"] = time.perf_counter()
        system.histogram(picture)
        span["end"] = time.perf_counter()

    worker = threading.Thread(target=compute)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    start, end = span["start"], span["end"]
    middle = [t for t in ticks if start + (end - start) / 4 < t < end - (end - start) / 4]
    # Holding the GIL, the call would leave this thread no tick inside it.
    assert len(middle) > 1000, (len(middle), end - start)


def test_nothing_reaches_standard_output():
    script = """
import numpy as np, tesk
s = tesk.System("Lx(1,4)")
p = np.zeros((12, 12), np.uint8)
s.histogram(p); s.maps(p); s.histogram(p).to_libsvm()
for bad in [lambda: tesk.System("Lx(2"), lambda: s.histogram(p, border=9), lambda: s.histogram("/nonexistent.png")]:
    try: bad()
    except ValueError: pass
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "" and done.stderr == ""


@pytest.fixture(scope="module")
def mixed_pictures(tmp_path_factory):
    from PIL import Image
    folder = tmp_path_factory.mktemp("pictures")
    pictures = []
    for i in range(9):
        array = random_picture(20 + i, 24, 3 if i % 3 else None, seed=i)
        if i % 2:
            path = str(folder / f"p{i}.png")
            Image.fromarray(array).save(path)
            pictures.append(path)
        else:
            pictures.append(array[::-1])
    pictures[4] = str(folder / "missing.ppm")
    pictures[7] = np.zeros((10, 10), np.float32)
    return pictures


@pytest.fixture
def eager_workers(monkeypatch):
    """Workers that are always worth starting, handed the rest after the first picture, and shut
    down after the test."""
    monkeypatch.setattr(_parallel, "_PROBE_SECONDS", 0.0)
    monkeypatch.setattr(_parallel, "_startup_seconds", lambda jobs: 0.0)
    yield
    tesk.close_workers()


@pytest.mark.parametrize("jobs", [1, 3])
def test_histograms_rows_in_input_order_with_failures_listed(mixed_pictures, jobs, eager_workers):
    system = tesk.System(SPEC)
    with pytest.warns(RuntimeWarning, match="2 of 9 pictures failed"):
        matrix = tesk.histograms(mixed_pictures, SPEC, normalize=True, jobs=jobs)
    assert (_parallel._pool is not None) == (jobs > 1)
    assert matrix.format == "csr" and matrix.shape == (9, 8 * 8 * 4)
    assert [(f.index, f.path) for f in matrix.failures] == [(4, mixed_pictures[4]), (7, None)]
    assert "no such file" in matrix.failures[0].reason and "uint8" in matrix.failures[1].reason
    for i, picture in enumerate(mixed_pictures):
        row = matrix.getrow(i)
        if i in (4, 7):
            assert row.nnz == 0
            continue
        h = system.histogram(picture, normalize=True)
        assert np.array_equal(row.indices, h.keys) and np.array_equal(row.data, h.values), i


def _histograms_in_a_daemon(pictures):
    return tesk.histograms(pictures, SPEC, jobs=4).toarray()


def test_inside_a_daemonic_worker_jobs_stay_one(mixed_pictures):
    pictures = [p for p in mixed_pictures if isinstance(p, np.ndarray) and p.dtype == np.uint8]
    context = multiprocessing.get_context("spawn")
    with context.Pool(1) as pool:   # pool workers are daemonic: they may not start children
        inside = pool.apply(_histograms_in_a_daemon, (pictures,))
    assert np.array_equal(inside, tesk.histograms(pictures, SPEC).toarray())


def test_histograms_refuses_bad_arguments_before_any_work():
    with pytest.raises(ValueError, match="Lq"):
        tesk.histograms([np.zeros((9, 9), np.uint8)], "Lq(1,2)", jobs=4)
    with pytest.raises(ValueError, match="jobs must not be negative, not -1"):
        tesk.histograms([np.zeros((9, 9), np.uint8)], SPEC, jobs=-1)


def test_a_failure_names_its_picture_once(mixed_pictures):
    with pytest.warns(RuntimeWarning) as caught:
        tesk.histograms(mixed_pictures[4:5], SPEC)
    (warning,) = caught
    assert str(warning.message).count(mixed_pictures[4]) == 1, warning.message


# Scripts whose worker processes cannot start as they would need to: each must end, with the rows
# or with one clear error, rather than start workers for ever.
EAGER = "tesk._parallel._PROBE_SECONDS = 0.0; tesk._parallel._startup_seconds = lambda jobs: 0.0\n"
WORKERS_THAT_CANNOT_START = {
    # Read from standard input: the workers would run "<stdin>" as the main module again.
    "script-on-standard-input": (["-"], True,
                                 "import tesk, numpy as np\n" + EAGER +
                                 "m = tesk.histograms([np.full((16, 16), i, np.uint8) for i in range(6)], jobs=3)\n"
                                 "print(m.shape[0])\n"),
    # No main guard: every worker runs the script again, which asks for workers while starting.
    "script-without-main-guard": (["{script}"], False,
                                  "import tesk, numpy as np\n" + EAGER +
                                  "m = tesk.histograms([np.full((16, 16), i, np.uint8) for i in range(6)], jobs=3)\n"
                                  "print(m.shape[0])\n"),
}


@pytest.mark.parametrize("name", sorted(WORKERS_THAT_CANNOT_START))
def test_workers_that_cannot_start_end_the_call(tmp_path, name):
    arguments, computes, script = WORKERS_THAT_CANNOT_START[name]
    path = tmp_path / "script.py"
    path.write_text(script)
    done = subprocess.run([sys.executable] + [a.format(script=path) for a in arguments], input=script,
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    if computes:
        assert (done.returncode, done.stdout) == (0, "6\n"), done.stderr
        assert done.stderr.count("RuntimeWarning") == 1 and "__main__" in done.stderr, done.stderr
    else:
        assert done.returncode == 1 and done.stdout == ""
        assert "RuntimeError: worker processes died twice" in done.stderr and "__main__" in done.stderr
        # Two pools' start, not a stream of restarts.
        assert done.stderr.count("Traceback") < 20, done.stderr[-2000:]


# Whether workers are worth starting: seconds each, pictures left, jobs, what starting costs.
WORTH = {
    "ten thousand small pictures against a start": (30e-6, 10_000, 8, 0.3, False),
    "a hundred thousand against a start": (30e-6, 100_000, 8, 0.3, True),
    "ten thousand with the pool running": (30e-6, 10_000, 8, 0.005, True),
    "one job saves nothing": (1.0, 1000, 1, 0.0, False),
    "one picture left": (10.0, 1, 8, 0.0, False),
    "two jobs halve the work at most": (1e-3, 1000, 2, 0.2, False),
    "just worth it": (1e-3, 1000, 2, 0.5 / 3, True),
}


@pytest.mark.parametrize("name", sorted(WORTH))
def test_workers_start_only_when_the_time_saved_is_worth_their_start(name):
    *arguments, worth = WORTH[name]
    assert _parallel.worth_workers(*arguments) is worth


class Clock:
    """A clock that moves on `step` seconds each time it is read."""

    def __init__(self, step):
        self.now, self.step = 0.0, step

    def __call__(self):
        self.now += self.step
        return self.now


@pytest.mark.parametrize("count, handed", [(1000, 0), (5000, 5000 - 20)])
def test_the_first_pictures_computed_here_decide_where_the_rest_goes(monkeypatch, count, handed):
    # A millisecond a picture: a thousand save less than three starts of 0.3 s, five thousand more,
    # and those are handed out at the first estimate, 20 ms (20 pictures) in.
    system = tesk.System(SPEC)
    tasks = [(i, random_picture(20, 20, None, seed=i % 7)) for i in range(count)]
    options = (None, False, None, False, None, 1, True)
    given = []

    def in_workers(system, rest, jobs, specification, options):
        given.append(len(rest))
        half = len(rest) // 2
        return [_parallel._packed(system, rest[:half], options), _parallel._packed(system, rest[half:], options)]

    monkeypatch.setattr(_parallel, "_in_workers", in_workers)
    monkeypatch.setattr(_parallel, "_startup_seconds", lambda jobs: 0.3)
    packs = _parallel._compute(system, tasks, options, 8, SPEC, clock=Clock(1e-3))
    assert given == ([handed] if handed else [])
    rows = _parallel._matrix_of_packs(packs, tasks, 8 * 8 * 4)
    for i in range(0, count, 997):
        h = system.histogram(tasks[i][1])
        assert np.array_equal(rows.getrow(i).indices, h.keys) and np.array_equal(rows.getrow(i).data, h.values)


def _worker_ids():
    return sorted(_parallel._pool._processes)


def test_the_pool_is_kept_across_calls_until_closed(mixed_pictures, eager_workers):
    pictures = mixed_pictures[:4]
    first = tesk.histograms(pictures, SPEC, jobs=2)
    pool, workers = _parallel._pool, _worker_ids()
    again = tesk.histograms(pictures, "Lx(1,4)", jobs=2)   # another specification, the same workers
    assert _parallel._pool is pool and _worker_ids() == workers
    assert again.shape == (4, 4) and (first != tesk.histograms(pictures, SPEC)).nnz == 0
    processes = list(pool._processes.values())
    tesk.close_workers()
    assert _parallel._pool is None and not any(p.is_alive() for p in processes)
    tesk.close_workers()   # nothing running: nothing to do

    with tesk.Workers():
        tesk.histograms(pictures, SPEC, jobs=2)
        pool = _parallel._pool
        tesk.histograms(pictures, SPEC, jobs=3)   # another size replaces the pool
        assert _parallel._pool is not pool and pool._processes is None
        processes = list(_parallel._pool._processes.values())
    assert _parallel._pool is None and not any(p.is_alive() for p in processes)


def test_a_forked_child_does_not_use_the_parents_pool(mixed_pictures, eager_workers):
    tesk.histograms(mixed_pictures[:4], SPEC, jobs=2)
    pool = _parallel._pool
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        forgot = _parallel._pool is None and _parallel._abandoned[-1] is pool
        os.write(write, b"1" if forgot else b"0")
        os._exit(0)
    os.close(write)
    answer = os.read(read, 1)
    os.close(read)
    os.waitpid(child, 0)
    assert answer == b"1" and _parallel._pool is pool and _parallel._abandoned == []
