"""Ownership: descriptor maps view the library's matrices, keep them alive, and free them; no call
leaks."""
import gc
import os
import tracemalloc
import warnings
import weakref

import numpy as np
import pytest

import tesk
from conftest import SOURCE, random_picture


class OwnSystem(tesk.System):
    pass


def format_1_model():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return tesk.Model(os.path.join(SOURCE, "tests", "data", "models", "format1-svm.model"))


# Each case: what makes one instance of a class whose instances may hold attributes of their own.
COLLECTED = {
    "System": lambda: tesk.System("Lx(1,4)+Ly(1,4)"),
    "a subclass of System": lambda: OwnSystem("Lx(1,4)+Ly(1,4)"),
    "Model": format_1_model,
}


@pytest.mark.parametrize("case", sorted(COLLECTED))
def test_a_collection_while_an_instance_is_destroyed_leaves_it_to_its_destruction(case):
    """A collection that runs while an instance is being destroyed (here from its weak reference's
    callback; as well from another thread while the destructor waits for the library) must not find
    it: it would destroy it a second time."""
    collections = []
    instance = COLLECTED[case]()
    instance.note = "mine"
    reference = weakref.ref(instance, lambda _: collections.append(gc.collect()))
    del instance
    assert reference() is None and len(collections) == 1


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_maps_outlive_the_system_and_each_other():
    system = tesk.System("Lx(1,8)+Lyy(2,8)")
    picture = random_picture(33, 41, seed=1)
    histogram = system.histogram(picture)
    maps = system.maps(picture)
    copies = [m.copy() for m in maps]
    del system, histogram
    gc.collect()
    for m, c in zip(maps, copies):
        assert np.array_equal(m, c)
    first = maps.pop(0)
    gc.collect()
    assert np.array_equal(first, copies[0])
    # A view of a map keeps the matrix alive too.
    window = first[5:10, 5:10]
    del first
    gc.collect()
    assert np.array_equal(window, copies[0][5:10, 5:10])


def test_maps_of_a_large_picture_are_not_copied():
    picture = random_picture(1024, 1024, seed=2)
    system = tesk.System("Lx(2,16)+Ly(2,16)")
    system.maps(picture)   # warm up whatever is allocated once
    tracemalloc.start()
    try:
        maps = system.maps(picture)
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        copied = maps[0].copy()
        _, copy_peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert copy_peak >= 8 * 1024 * 1024        # NumPy's own copies are seen ...
    assert peak < 1024 * 1024                  # ... and maps() makes none of its 8 MB matrices
    for m in maps:
        assert m.shape == (1024, 1024) and m.dtype == np.float64
        assert not m.flags.owndata and m.base is not None
    assert not np.shares_memory(maps[0], maps[1])
    assert np.array_equal(copied, maps[0])


def test_no_leak_over_ten_thousand_calls():
    system = tesk.System("Lx(1,8)+Ly(1,8)")
    pictures = [random_picture(25, 25, seed=s) for s in range(4)]
    refused = np.zeros((25, 25), np.float32)

    def calls(n):
        for i in range(n):
            picture = pictures[i % 4]
            h = system.histogram(picture, normalize=True)
            h.to_libsvm()
            maps = system.maps(picture)
            assert maps[0].shape == (25, 25)
            if i % 10 == 0:
                try:
                    system.histogram(refused)
                except TypeError:
                    pass
                try:
                    system.histogram(picture, border=20)
                except ValueError:
                    pass

    calls(1000)
    gc.collect()
    before = resident_bytes()
    calls(9000)
    gc.collect()
    growth = resident_bytes() - before
    # Each call's two 25 x 25 matrices are 10 KB: leaking them, or anything of a few hundred
    # bytes per call, would add megabytes.
    assert growth < 2 * 1024 * 1024, growth
