"""Shared fixtures: the project's folders, the tool, and small generated pictures."""
import os

import numpy as np
import pytest

SOURCE = os.environ.get("TESK_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SAMPLE = os.path.join(SOURCE, "data", "sample.ppm")


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("TESK_TOOL")
    if not path or not os.path.exists(path):
        pytest.skip("the tesk tool is not built")
    return path


@pytest.fixture(scope="session")
def sample_rgb():
    from PIL import Image
    with Image.open(SAMPLE) as picture:
        return np.asarray(picture.convert("RGB")).copy()


@pytest.fixture(scope="module")
def cluster():
    """A client of a local Dask cluster of two worker processes, for the tests of one module."""
    distributed = pytest.importorskip("distributed")
    # A bound on a cluster that hangs, not a measure of its speed.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as local:
        with distributed.Client(local, timeout=120) as client:
            yield client


def random_picture(height, width, channels=None, seed=0):
    """Smooth-ish random bytes, so that derivatives spread over several bins."""
    rng = np.random.default_rng(seed)
    shape = (height, width) if channels is None else (height, width, channels)
    base = rng.integers(0, 256, size=shape).astype(np.float64)
    for axis in (0, 1):
        base = (base + np.roll(base, 1, axis=axis)) / 2
    return base.astype(np.uint8)


def same_histogram(a, b):
    return (np.array_equal(a.keys, b.keys) and np.array_equal(a.values, b.values)
            and a.pixel_count == b.pixel_count and a.max_value == b.max_value)
