"""Results out: the same bins, lines and maps as the tool gives for the same pictures."""
import subprocess

import numpy as np
import pytest
import scipy.io
from PIL import Image

import tesk
from conftest import SAMPLE, random_picture, same_histogram

DEFAULT = "Lx(2,16)+Ly(2,16)"


def run(tool, *arguments):
    done = subprocess.run([tool, *arguments], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def parse_line(line):
    pairs = [item.split(":") for item in line.split()]
    return np.array([int(k) for k, _ in pairs]), np.array([float(v) for _, v in pairs])


@pytest.mark.parametrize("options, arguments", [
    ({}, []),
    ({"normalize": True}, ["--normalize"]),
    ({"filter": 0.01}, ["--filter", "0.01"]),
    ({"filter": 0.01, "normalize": True}, ["--filter", "0.01", "--normalize"]),
    ({"border": 0}, ["--border", "0"]),
    # Thinned to nothing: an empty line, as the tool writes it.
    ({"filter": 0.9}, ["--filter", "0.9"]),
    ({"filter": 1, "normalize": True}, ["--filter", "1", "--normalize"]),
])
def test_sample_from_array_path_and_tool_are_the_same_bins(tool, sample_rgb, options, arguments):
    system = tesk.System()
    from_path = system.histogram(SAMPLE, **options)
    from_array = system.histogram(sample_rgb, **options)
    keys, values = parse_line(run(tool, "histogram", *arguments, SAMPLE))
    assert same_histogram(from_path, from_array)
    assert np.array_equal(from_path.keys, keys)
    assert np.array_equal(from_path.values, values)        # 17 digits read back exactly
    assert from_path.to_text() == run(tool, "histogram", *arguments, SAMPLE).strip()


def test_libsvm_line_is_the_tools(tool, sample_rgb):
    h = tesk.System().histogram(sample_rgb, normalize=True)
    assert h.to_libsvm(3) == run(tool, "histogram", "--libsvm", "--label", "3", "--normalize", SAMPLE).strip()


def test_a_histogram_thinned_to_nothing_is_a_result_as_in_the_tool(tool, recwarn):
    h = tesk.System().histogram(SAMPLE, filter=0.9)
    assert len(h.keys) == 0 and h.pixel_count > 0
    assert h.to_libsvm(3) == run(tool, "histogram", "--libsvm", "--label", "3", "--filter", "0.9", SAMPLE).strip()
    rows = tesk.histograms([SAMPLE, SAMPLE], filter=0.9)
    assert rows.shape[0] == 2 and rows.nnz == 0 and rows.failures == []
    assert not recwarn.list


@pytest.mark.parametrize("grid", [1, 2, 3])
def test_grid_histograms_are_the_tools(tool, sample_rgb, grid):
    spec = "Lx(1,4)+Ly(1,4)+L(1,2)"
    system = tesk.System(spec)
    h = system.histogram(SAMPLE, grid=grid)
    options = ["--spec", spec, "--grid", str(grid)]
    assert h.to_text() == run(tool, "histogram", *options, SAMPLE).strip()
    assert h.to_libsvm(2) == run(tool, "histogram", *options, "--libsvm", "--label", "2", SAMPLE).strip()
    assert same_histogram(system.histogram(sample_rgb, grid=grid), h)
    assert h.size == grid * grid * 32 and h.grid == grid
    assert {h.cell(k) for k in h.keys} == set(range(grid * grid))
    with pytest.raises(ValueError, match="filter"):
        system.histogram(sample_rgb, grid=grid, filter=0.1)
    with pytest.raises(ValueError, match="filter"):
        tesk.histograms([sample_rgb], spec, grid=grid, filter=0.1)


def test_maps_equal_the_tools_mat_files_bit_for_bit(tool, sample_rgb, tmp_path):
    spec = "Lx(2,16)+Lyy(1.5,8)+L(0.5,4)"
    run(tool, "maps", "--spec", spec, "--out", str(tmp_path), SAMPLE)
    maps = tesk.System(spec).maps(sample_rgb)
    names = ["1-Lx-2", "2-Lyy-1.5", "3-L-0.5"]
    assert len(maps) == len(names)
    for array, name in zip(maps, names):
        written = scipy.io.loadmat(str(tmp_path / "sample" / (name + ".mat")))
        (variable,) = [v for k, v in written.items() if not k.startswith("__")]
        assert array.dtype == np.float64 and array.shape == sample_rgb.shape[:2]
        assert array.tobytes() == np.ascontiguousarray(variable, dtype=np.float64).tobytes(), name


def test_comparisons_are_the_tools(tool, tmp_path):
    other = random_picture(60, 70, 3, seed=9)
    Image.fromarray(other).save(tmp_path / "other.png")
    system = tesk.System()
    a = system.histogram(SAMPLE, normalize=True)
    b = system.histogram(other, normalize=True)
    expected = dict(line.split(": ") for line in run(tool, "compare", SAMPLE, str(tmp_path / "other.png")).split("\n")
                    if line)
    assert a.intersection(b) == float(expected["intersection"])
    assert a.chi_square(b) == float(expected["chi2"])
    assert a.hellinger(b) == float(expected["hellinger"])
    assert a.l1(b) == float(expected["l1"])
    with pytest.raises(TypeError):
        a.l1(b.to_dict())


def test_keys_digits_dict_and_sparse_row_agree():
    spec = "Lx(1,5)+Ly(1,3)+L(1,7)"
    system = tesk.System(spec)
    picture = random_picture(40, 45, seed=2)
    h = system.histogram(picture)
    maps = system.maps(picture)
    assert h.bin_counts == (5, 3, 7) and h.size == 105
    assert np.all(np.diff(h.keys) > 0) and h.values.sum() == h.pixel_count
    # Digits in term order: the first term is the least significant.
    for key in h.keys:
        d = h.bins(key)
        assert d[0] + 5 * (d[1] + 3 * d[2]) == key and all(0 <= x < n for x, n in zip(d, h.bin_counts))
    # The digit of the L term is the bin of the smoothed intensity, read back from its map.
    border = system.border
    inner = maps[2][border:-border, border:-border]
    factor = (7 - 2.0 ** -52) / (255.0 - 0.0)
    counts = np.bincount(np.clip(((inner - 0.0) * factor).astype(int), 0, 6).ravel(), minlength=7)
    by_digit = np.zeros(7)
    for key, value in h.to_dict().items():
        by_digit[h.bins(key)[2]] += value
    assert np.array_equal(by_digit, counts)
    row = h.to_sparse()
    assert row.shape == (1, 105) and row.format == "csr"
    assert np.array_equal(row.indices, h.keys) and np.array_equal(row.data, h.values)
    assert list(h.to_dict()) == h.keys.tolist()
    with pytest.raises(ValueError):
        h.bins(105)


def test_an_empty_interior_border_and_a_full_one():
    system = tesk.System("L(1,4)")
    picture = random_picture(10, 12, seed=4)
    full = system.histogram(picture, border=0)
    assert full.pixel_count == 120 and full.values.sum() == 120
    with pytest.raises(ValueError, match="leave nothing"):
        system.histogram(picture, border=5)
    assert system.histogram(picture, border=4).pixel_count == 2 * 4


def test_keys_and_values_are_the_same_read_only_arrays_at_every_reading():
    h = tesk.System("Lx(1,4)+Ly(1,4)").histogram(random_picture(24, 24, seed=3))
    for name in ("keys", "values"):
        array = getattr(h, name)
        assert getattr(h, name) is array and not array.flags.writeable, name
        with pytest.raises(ValueError):
            array[0] = 1
