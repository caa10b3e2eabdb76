"""The arguments of every public function: one path is one picture, a bad argument is named in a
TypeError (wrong type) or a ValueError (wrong value) before anything is computed, and histograms
are compared only with histograms whose keys mean the same bins."""
import os
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tesk
import tesk.dask
from conftest import SAMPLE, SOURCE, random_picture, same_histogram
from tesk.sklearn import HistogramTransformer

sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import textures  # noqa: E402

SPEC = "Lx(1,4)+Ly(1,4)"
PICTURE = random_picture(30, 30, seed=5)


@pytest.fixture(scope="module")
def model(tool, tmp_path_factory):
    root = tmp_path_factory.mktemp("arguments")
    textures.write_set(str(root / "train"), per_class=3, size=30, seed=1, classes=("checker", "noise"))
    path = str(root / "m.tesk")
    subprocess.run([tool, "train", "--classes", str(root / "train"), "--spec", SPEC, "--probability", "--output",
                    path], check=True, capture_output=True)
    return tesk.Model(path)


PATHS = {"str": SAMPLE, "bytes": os.fsencode(SAMPLE), "PathLike": pathlib.Path(SAMPLE)}


@pytest.mark.parametrize("kind", sorted(PATHS))
def test_one_path_is_one_picture_everywhere(kind):
    path = PATHS[kind]
    alone = tesk.System(SPEC).histogram(SAMPLE)
    rows = tesk.histograms(path, SPEC)
    assert rows.shape[0] == 1 and not rows.failures
    assert np.array_equal(rows.indices, alone.keys) and np.array_equal(rows.data, alone.values)
    assert same_histogram(tesk.System(SPEC).histogram(path), alone)
    assert tesk.fit_ranges(path, SPEC) == tesk.fit_ranges([SAMPLE], SPEC)
    transformer = HistogramTransformer(SPEC).fit(path)
    assert transformer.transform(path).shape == (1, 16)


@pytest.mark.parametrize("kind", sorted(PATHS))
def test_one_path_is_one_picture_to_a_model(kind, model):
    path = PATHS[kind]
    assert list(model.predict(path)) == list(model.predict([SAMPLE]))
    assert np.array_equal(model.predict_proba(path), model.predict_proba([SAMPLE]))


def test_one_pil_image_is_one_picture():
    from PIL import Image
    image = Image.fromarray(PICTURE)
    rows = tesk.histograms(image, SPEC)
    alone = tesk.System(SPEC).histogram(PICTURE)
    assert rows.shape[0] == 1 and np.array_equal(rows.indices, alone.keys)
    assert tesk.fit_ranges(image, SPEC) == tesk.fit_ranges([PICTURE], SPEC)


# Each case: the call, the exception and words of its message (the argument's name among them).
REFUSED = {
    "border too large": (lambda s: s.histogram(PICTURE, border=2 ** 63), ValueError, "border .* 2147483647"),
    "border far below 0": (lambda s: s.histogram(PICTURE, border=-2 ** 70), ValueError, "border must not be negative"),
    "border True": (lambda s: s.histogram(PICTURE, border=True), TypeError, "border .*True"),
    "border a string": (lambda s: s.histogram(PICTURE, border="2"), TypeError, "border .*'2'"),
    "filter a string": (lambda s: s.histogram(PICTURE, filter="x"), TypeError, "filter .*'x'"),
    "filter True": (lambda s: s.histogram(PICTURE, filter=True), TypeError, "filter"),
    "power a string": (lambda s: s.histogram(PICTURE, power="a"), TypeError, "power .*'a'"),
    "power beyond a double": (lambda s: s.histogram(PICTURE, power=10 ** 400), ValueError, "power"),
    "power a complex": (lambda s: s.histogram(PICTURE, power=1j), TypeError, "power"),
    "grid a float": (lambda s: s.histogram(PICTURE, grid=2.0), TypeError, "grid .*2.0"),
    "grid too large": (lambda s: s.histogram(PICTURE, grid=2 ** 40), ValueError, "grid .* 2147483647"),
    "normalize a string": (lambda s: s.histogram(PICTURE, normalize="no"), TypeError, "normalize .*'no'"),
    "orientation None": (lambda s: s.maps(PICTURE, orientation=None), TypeError, "orientation"),
    "jobs a string": (lambda s: tesk.histograms([PICTURE], SPEC, jobs="2"), TypeError, "jobs .*'2'"),
    "jobs a float": (lambda s: tesk.histograms([PICTURE], SPEC, jobs=2.7), TypeError, "jobs .*2.7"),
    "jobs True": (lambda s: tesk.histograms([PICTURE], SPEC, jobs=True), TypeError, "jobs .*True"),
    "histograms border too large": (lambda s: tesk.histograms([PICTURE], SPEC, border=2 ** 63), ValueError, "border"),
    "histograms power a string": (lambda s: tesk.histograms([PICTURE], SPEC, power="a"), TypeError, "power"),
    "histograms of a number": (lambda s: tesk.histograms(5, SPEC), TypeError, "pictures .*int"),
    "fit_ranges quantile a string": (lambda s: tesk.fit_ranges([PICTURE], SPEC, quantile="0.1"), TypeError,
                                     "quantile"),
    "fit_ranges seed negative": (lambda s: tesk.fit_ranges([PICTURE], SPEC, seed=-1), ValueError, "seed"),
    "fit_ranges border a float": (lambda s: tesk.fit_ranges([PICTURE], SPEC, border=1.5), TypeError, "border"),
    "libsvm label a string": (lambda s: s.histogram(PICTURE).to_libsvm("1"), TypeError, "label"),
    "key a string": (lambda s: s.histogram(PICTURE).bins("3"), TypeError, "key"),
    "transformer power a string": (lambda s: HistogramTransformer(SPEC, power="a").fit([PICTURE]), TypeError,
                                   "power"),
    "transformer border too large": (lambda s: HistogramTransformer(SPEC, border=2 ** 63).fit([PICTURE]),
                                     ValueError, "border"),
    # The Dask job checks its arguments as tesk.histograms does, before any task exists.
    "dask border too large": (lambda s: tesk.dask.histograms([SAMPLE], border=2 ** 63), ValueError,
                              "border .* 2147483647"),
    "dask border a string": (lambda s: tesk.dask.histograms([SAMPLE], border="2"), TypeError, "border .*'2'"),
    "dask filter a string": (lambda s: tesk.dask.histograms([SAMPLE], filter="x"), TypeError, "filter .*'x'"),
    "dask filter True": (lambda s: tesk.dask.histograms([SAMPLE], filter=True), TypeError, "filter .*True"),
    "dask normalize a string": (lambda s: tesk.dask.histograms([SAMPLE], normalize="x"), TypeError, "normalize"),
    "dask partition_size a string": (lambda s: tesk.dask.histograms([SAMPLE], partition_size="3"), TypeError,
                                     "partition_size .*'3'"),
    "dask partition_size 0": (lambda s: tesk.dask.histograms([SAMPLE], partition_size=0), ValueError,
                              "partition_size .* 0"),
    "dask timeout a string": (lambda s: tesk.dask.histograms([SAMPLE], timeout="a"), TypeError, "timeout .*'a'"),
    "dask timeout 0": (lambda s: tesk.dask.histograms([SAMPLE], timeout=0), ValueError, "timeout .* 0"),
    "dask of a number": (lambda s: tesk.dask.histograms(5), TypeError, "paths .*int"),
    "dask a path a number": (lambda s: tesk.dask.histograms([SAMPLE, 5]), TypeError, "picture path .*int"),
    "dask label beyond an int": (lambda s: tesk.dask.histograms([SAMPLE]).to_libsvm("out", labels=2 ** 31),
                                 ValueError, "labels .* 2147483647"),
    "dask labels a string": (lambda s: tesk.dask.histograms([SAMPLE]).to_libsvm("out", labels=["1"]), TypeError,
                             "label .*'1'"),
    "list_folder of a number": (lambda s: tesk.list_folder(5), TypeError, "folder .*int"),
    "class_pictures of a number": (lambda s: tesk.class_pictures(5), TypeError, "folder .*int"),
    # The library reads a name up to its first NUL: the rest would be dropped without a word.
    "list_folder with a NUL": (lambda s: tesk.list_folder("f\0x"), ValueError, "folder path holds a NUL"),
    "class_pictures with a NUL": (lambda s: tesk.class_pictures(b"tex\0zz"), ValueError, "folder path holds a NUL"),
    "picture path with a NUL": (lambda s: s.histogram("g.p\0gm"), ValueError, "picture path holds a NUL"),
    "model path with a NUL": (lambda s: tesk.Model("g.mo\0del"), ValueError, "model path holds a NUL"),
    "fit_ranges seed above the tool's": (lambda s: tesk.fit_ranges([PICTURE], SPEC, seed=2 ** 32), ValueError,
                                         "^seed is a whole number from 0 to 4294967295, not 4294967296$"),
    "fit_ranges no pictures": (lambda s: tesk.fit_ranges([], SPEC), ValueError, "^pictures is empty"),
    "fit_ranges no pictures, as an iterator": (lambda s: tesk.fit_ranges(iter(()), SPEC), ValueError,
                                               "^pictures is empty"),
    # The compiled module, called directly, names the argument too rather than failing to convert it.
    "module border too large": (lambda s: tesk._tesk.System.histogram(s, PICTURE, border=2 ** 63), ValueError, "border"),
    "module filter a string": (lambda s: tesk._tesk.System.histogram(s, PICTURE, filter="x"), TypeError, "filter"),
    "module power beyond a double": (lambda s: tesk._tesk.System.histogram(s, PICTURE, power=10 ** 400), ValueError, "power"),
    "module power a string": (lambda s: tesk._tesk.System.histogram(s, PICTURE, power="a"), TypeError, "power"),
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_a_bad_argument_is_named(name):
    call, exception, words = REFUSED[name]
    with warnings.catch_warnings():
        warnings.simplefilter("error")   # refused, not turned into a failed row
        with pytest.raises(exception, match=words):
            call(tesk.System(SPEC))


# The compiled module's own conversions of a keyword, reached without the public function's
# checks in front, against the public function that takes the same keyword.
SAME_WORDS = {
    "border negative": (lambda: tesk._tesk.RangeFit(SPEC, -1, 0.005, 1),
                        lambda: tesk.fit_ranges([PICTURE], SPEC, border=-1)),
    "border a string": (lambda: tesk._tesk.RangeFit(SPEC, "2", 0.005, 1),
                        lambda: tesk.fit_ranges([PICTURE], SPEC, border="2")),
    "max_megapixels zero": (lambda: tesk._tesk.RangeFit(SPEC, None, 0.005, 1).add(PICTURE, False, True, 0),
                            lambda: tesk.fit_ranges([PICTURE], SPEC, max_megapixels=0)),
    "max_megapixels a string": (lambda: tesk._tesk.RangeFit(SPEC, None, 0.005, 1).add(PICTURE, False, True, "1"),
                                lambda: tesk.fit_ranges([PICTURE], SPEC, max_megapixels="1")),
    "the library's time, border negative": (lambda: tesk._tesk._library_seconds(tesk.System(SPEC), PICTURE, -1, 1),
                                            lambda: tesk.System(SPEC).histogram(PICTURE, border=-1)),
}


@pytest.mark.parametrize("name", sorted(SAME_WORDS))
def test_a_keyword_is_refused_in_the_same_words_on_every_path(name):
    compiled, public = SAME_WORDS[name]
    with pytest.raises((TypeError, ValueError)) as direct:
        compiled()
    with pytest.raises((TypeError, ValueError)) as checked:
        public()
    assert (type(direct.value), str(direct.value)) == (type(checked.value), str(checked.value))


def test_the_transformers_parameters_raise_as_scikit_learns_do():
    # Both ValueError and TypeError, whichever the fault is.
    for params in ({"power": "a"}, {"border": 1.5}, {"grid": -1}):
        with pytest.raises(ValueError) as raised:
            HistogramTransformer(SPEC, **params).fit([PICTURE])
        assert isinstance(raised.value, TypeError)


def test_numpy_scalars_are_numbers():
    system = tesk.System(SPEC)
    expected = system.histogram(PICTURE, border=2, grid=2, power=0.5)
    given = system.histogram(PICTURE, border=np.int64(2), grid=np.int32(2), power=np.float32(0.5),
                             normalize=np.bool_(True))
    assert same_histogram(given, expected)
    assert tesk.histograms([PICTURE], SPEC, jobs=np.int64(1), border=np.uint8(2)).shape == (1, 16)


def test_histograms_of_different_specifications_or_grids_are_not_compared():
    a = tesk.System(SPEC).histogram(PICTURE)
    others = {
        "other bins": (tesk.System("Lx(1,4)+Ly(1,8)").histogram(PICTURE), "Lx(1,4)+Ly(1,8)"),
        "other ranges": (tesk.System("Lx(1,4,-10,10)+Ly(1,4)").histogram(PICTURE), "Lx(1,4,-10,10)"),
        "a grid": (tesk.System(SPEC).histogram(PICTURE, grid=2), "a grid of 2"),
    }
    for name, (other, words) in others.items():
        for measure in ("intersection", "chi_square", "hellinger", "l1"):
            with pytest.raises(ValueError) as raised:
                getattr(a, measure)(other)
            assert a.specification in str(raised.value) and words in str(raised.value), (name, measure)
    # One specification written two ways is one specification.
    same = tesk.System(" Lx( 1,4 ) + Ly(1,4)").histogram(PICTURE)
    assert a.chi_square(same) == 0.0 and a.specification == same.specification


def test_the_librarys_refusal_is_relayed_in_the_tools_words():
    with pytest.raises(ValueError) as raised:
        tesk.System(SPEC).histogram(PICTURE, grid=40, border=0)
    assert str(raised.value) == "the grid has more cells across than the interior has pixels"
