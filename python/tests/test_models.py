"""Models of `tesk train` applied from Python as `tesk classify` applies them, and ranges fitted as
`tesk train --fit-ranges` fits them."""
import json
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tesk
from conftest import SAMPLE, SOURCE

sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import textures  # noqa: E402

SPEC = "Lxx(2,6)+Lyy(2,6)+Lxy(2,6)"
MODEL_DATA = os.path.join(SOURCE, "tests", "data", "models")


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    """A labelled training set, and held-apart pictures of the same classes."""
    root = tmp_path_factory.mktemp("models")
    training = [path for _, path in textures.write_set(str(root / "train"), per_class=6, size=40, seed=3)]
    held = [path for _, path in textures.write_set(str(root / "held"), per_class=3, size=44, seed=9)]
    return root, training, held


def train(tool, root, name, *options):
    """A model of tesk train with the options, of SPEC unless they name a specification."""
    model = str(root / (name + ".tesk"))
    spec = [] if "--spec" in options else ["--spec", SPEC]
    subprocess.run([tool, "train", "--classes", str(root / "train"), *spec, *options, "--output", model],
                   check=True, capture_output=True)
    return model


def classify(tool, model, paths, *options):
    out = subprocess.run([tool, "classify", "--model", model, *options, *paths], check=True, capture_output=True,
                         text=True).stdout
    return [line.split("\t") for line in out.splitlines()]


# Each case: the options of tesk train.
MODELS = {
    "rbf": ["-c", "8", "-g", "0.5"],
    "linear_power_one": ["--kernel", "linear", "--power", "1", "-c", "2"],
    "fitted_grid_probability": ["--fit-ranges", "--grid", "2", "--probability", "-c", "8", "-g", "0.5"],
    "border_quantile": ["--border", "3", "--fit-ranges", "--quantile", "0.05", "--probability"],
    "liblinear": ["--solver", "liblinear", "-c", "4"],
    "liblinear_fitted_grid": ["--solver", "liblinear", "--fit-ranges", "--grid", "2", "--power", "1"],
    "nearest": ["--nearest"],
    "nearest_chi2_k3_grid": ["--nearest", "--measure", "chi2", "--k", "3", "--grid", "2"],
    "set_fitted_grid_probability": ["--spec", "Lx(1,4)+Ly(1,4) ; Lxx(2,3)+Lyy(2,3)+Lxy(2,3)", "--fit-ranges",
                                    "--grid", "2", "--border", "0", "--probability", "-c", "8"],
    "set_liblinear": ["--spec", "Lx(1,4)+Ly(1,4);Lxx(2,3)+Lyy(2,3)", "--solver", "liblinear", "--grid", "3"],
    "set_nearest": ["--spec", "Lx(2,4);Ly(2,4)", "--nearest"],
}


@pytest.mark.parametrize("name", sorted(MODELS))
def test_predictions_are_tesk_classifys(tool, pictures, name):
    root, _, held = pictures
    path = train(tool, root, name, *MODELS[name])
    model = tesk.Model(path)
    assert list(model.classes_) == ["checker", "hstripes", "noise", "vstripes"]
    expected = classify(tool, path, held)
    assert [row[0] for row in expected] == held
    assert list(model.predict(held)) == [row[1] for row in expected]
    if "--probability" not in MODELS[name]:
        assert not model.has_probability
        with pytest.raises(ValueError, match="probabilit") as raised:
            model.predict_proba(held[:1])
        refused = subprocess.run([tool, "classify", "--model", path, "--probability", held[0]], capture_output=True,
                                 text=True)
        assert refused.stderr == f"tesk: {path}: {raised.value}\n"
        return
    # The probabilities follow every feature bit: equal numbers mean equal features.
    tool_rows = [[float(item.split(":")[1]) for item in row[2:]] for row in classify(tool, path, held, "--probability")]
    assert np.array_equal(model.predict_proba(held), np.array(tool_rows))
    # Arrays are treated as the files are.
    from PIL import Image
    arrays = [np.asarray(Image.open(p)) for p in held]
    assert np.array_equal(model.predict_proba(arrays), np.array(tool_rows))


def test_fitted_ranges_are_the_tools(tool, pictures):
    root, training, _ = pictures
    for options, kwargs in [([], {}), (["--quantile", "0.02", "--border", "2"], {"quantile": 0.02, "border": 2})]:
        model = tesk.Model(train(tool, root, "fitted", "--fit-ranges", *options))
        assert tesk.fit_ranges(sorted(training), SPEC, **kwargs) == model.specification, options


def test_damaged_and_foreign_models_are_refused(tool, pictures, tmp_path):
    root, _, held = pictures
    whole = open(train(tool, root, "whole", "-c", "8", "-g", "0.5"), "rb").read()
    cases = {
        "truncated": (whole[:len(whole) * 2 // 3], "truncated"),
        "foreign": (b"svm_type c_svc\n" + whole, "tesk-model"),
        "empty": (b"", ""),
    }
    for name, (data, word) in cases.items():
        (tmp_path / name).write_bytes(data)
        with pytest.raises(ValueError, match=word) as raised:
            tesk.Model(tmp_path / name)
        assert str(tmp_path / name) in str(raised.value), name
    with pytest.raises(ValueError, match="no such file"):
        tesk.Model(tmp_path / "missing.tesk")
    model = tesk.Model(root / "whole.tesk")
    with pytest.raises(ValueError, match="picture 1: .*nothing.png: no such file"):
        model.predict([held[0], str(tmp_path / "nothing.png")])
    with pytest.raises(ValueError, match="picture 0: .*leave nothing"):
        model.predict([np.zeros((8, 8), np.uint8)])


@pytest.mark.parametrize("case", ["a folder", "missing", "below a file"])
def test_a_model_path_that_is_no_model_file_is_refused_in_the_tools_words(tool, tmp_path, case):
    (tmp_path / "a-file").write_bytes(b"")
    path = str({"a folder": tmp_path, "missing": tmp_path / "missing.tesk",
                "below a file": tmp_path / "a-file" / "m.tesk"}[case])
    said = subprocess.run([tool, "classify", "--model", path, SAMPLE], capture_output=True, text=True)
    reason = {"a folder": "is a folder", "missing": "no such file",
              "below a file": "cannot be read: not a directory"}
    assert said.returncode == 1 and said.stderr == f"tesk: {path}: {reason[case]}\n"
    with pytest.raises(ValueError) as raised:
        tesk.Model(path)
    assert f"tesk: {raised.value}\n" == said.stderr


def test_format_1_models_load_with_a_warning_and_predict_as_before(tmp_path):
    """The format-1 model of tests/data/models and the outputs tesk classify gave with it, on the
    held-apart pictures it was recorded with: predict is the decision function's class, which for
    this model is never the class of the largest probability."""
    with open(os.path.join(MODEL_DATA, "format1-outputs.json")) as f:
        before = json.load(f)
    textures.write_set(str(tmp_path / "held"), per_class=2, size=40, seed=62)
    pictures = [str(tmp_path / p) for p in before["pictures"]]
    path = os.path.join(MODEL_DATA, "format1-svm.model")
    with pytest.warns(UserWarning, match="format1-svm.model: a model of format 1, from before models carried a checksum"):
        model = tesk.Model(path)
    assert model.orientation is None
    recorded = before["format1-svm.model"]
    assert list(model.predict(pictures)) == [row[0] for row in recorded["classify"]]
    probabilities = model.predict_proba(pictures)
    assert probabilities.tolist() == [[float(item.split(":")[1]) for item in row[1:]] for row in recorded["probability"]]
    assert not np.array_equal(model.classes_[probabilities.argmax(axis=1)], model.predict(pictures))


def test_current_models_record_the_orientation_and_are_checked(tool, pictures, tmp_path):
    root, _, _ = pictures
    from PIL import Image
    stripes = np.array(textures.texture("vstripes", 44, textures.random.Random(4)), np.uint8)
    exif = Image.Exif()
    exif[0x0112] = 6   # stored turned a quarter left: turned, the stripes are horizontal
    jpeg = str(tmp_path / "turned.jpg")
    Image.fromarray(stripes).save(jpeg, quality=100, exif=exif.tobytes())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        turned = tesk.Model(train(tool, root, "turned"))
        stored = tesk.Model(train(tool, root, "stored", "--no-orientation"))
    assert (turned.orientation, stored.orientation) == (True, False)
    assert list(turned.predict([jpeg])) == list(stored.predict([jpeg], orientation=True)) == ["hstripes"]
    assert list(stored.predict([jpeg])) == list(turned.predict([jpeg], orientation=False)) == ["vstripes"]

    whole = open(root / "turned.tesk", "rb").read()
    body = whole.index(b"\n", whole.index(b"\n") + 1) + 1
    for position in (body, body + 40, len(whole) // 2, len(whole) - 2):
        damaged = bytearray(whole)
        damaged[position] ^= 0x01
        (tmp_path / "damaged.tesk").write_bytes(bytes(damaged))
        with pytest.raises(ValueError, match=r"damaged\.tesk: the model was edited or damaged \(checksum\)"):
            tesk.Model(tmp_path / "damaged.tesk")


@pytest.mark.parametrize("word, arguments", [
    ("quantile", {"quantile": 0.5}),
    ("quantile", {"quantile": float("nan")}),
    ("Lq", {"specification": "Lq(1,2)"}),
    ("negative", {"border": -1}),
    ("picture 1", {"pictures": [np.full((20, 20), 9, np.uint8), "/nonexistent/x.png"]}),
])
def test_fit_ranges_refusals(word, arguments):
    call = {"pictures": [np.full((20, 20), 9, np.uint8)], "specification": SPEC, **arguments}
    with pytest.raises(ValueError, match=word):
        tesk.fit_ranges(call.pop("pictures"), **call)


def test_threads_share_a_model_and_fit_ranges_as_serial_calls_do(tool, pictures):
    from concurrent.futures import ThreadPoolExecutor
    root, training, held = pictures
    model = tesk.Model(train(tool, root, "threads", "--grid", "2", "--probability"))
    serial = model.predict_proba(held)
    ranges = tesk.fit_ranges(training[::2], SPEC)

    def work(i):
        # LibSVM's loader and predictions, and range fits, from many threads at once.
        if i % 3 == 0:
            return tesk.fit_ranges(training[::2], SPEC) == ranges
        if i % 3 == 1:
            return np.array_equal(tesk.Model(root / "threads.tesk").predict_proba(held), serial)
        return np.array_equal(model.predict_proba(held), serial)

    with ThreadPoolExecutor(6) as pool:
        assert all(pool.map(work, range(30)))


def test_a_model_is_the_compiled_class_and_predicts_by_the_classes_it_holds(tool, pictures):
    root, _, held = pictures
    model = tesk.Model(train(tool, root, "renamed", "-c", "8", "-g", "0.5"))
    assert type(model) is tesk.Model is tesk._tesk.Model
    assert not any(hasattr(model, name) for name in ("classes", "probability", "warning", "_model"))
    assert repr(model) == f"<tesk.Model of 4 classes, {model.specification!r}>"
    model.note = "mine"   # a caller's own attribute, as on any Python object
    labels = list(model.predict(held))
    # classes_ may be replaced, as on a scikit-learn estimator: predict names by the new one.
    model.classes_ = np.array(["a", "b", "c", "d"], dtype=object)
    renamed = dict(zip(["checker", "hstripes", "noise", "vstripes"], "abcd"))
    assert list(model.predict(held)) == [renamed[label] for label in labels]


def tool_rows(tool, model, paths, *options):
    """The lines of `tesk histogram --model MODEL --libsvm` as (keys, values) per picture."""
    out = subprocess.run([tool, "histogram", "--model", model, "--libsvm", *options, *paths], check=True,
                         capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        pairs = [word.split(":") for word in line.split()[1:]]
        rows.append(([int(k) for k, _ in pairs], [float(v) for _, v in pairs]))
    return rows


def matrix_rows(matrix):
    return [(matrix.indices[a:b].tolist(), matrix.data[a:b].tolist())
            for a, b in zip(matrix.indptr[:-1], matrix.indptr[1:])]


# Each case: the options of tesk train.
FEATURE_MODELS = {
    "fitted_grid": ["--fit-ranges", "--grid", "2", "-c", "8"],
    "border_power_one": ["--border", "3", "--power", "1", "--kernel", "linear"],
    "quantile_power_stored": ["--fit-ranges", "--quantile", "0.05", "--power", "0.25", "--no-orientation"],
    "nearest_grid_border": ["--nearest", "--grid", "3", "--border", "9"],
}


@pytest.mark.parametrize("name", sorted(FEATURE_MODELS))
def test_the_features_of_a_model_are_the_tools(tool, pictures, name):
    """tesk.histograms(model=) gives the numbers of tesk histogram --model, to the last bit, for a
    model and for its path, in this process and in workers."""
    root, _, held = pictures
    path = train(tool, root, "features_" + name, *FEATURE_MODELS[name])
    expected = tool_rows(tool, path, held)
    model = tesk.Model(path)
    assert matrix_rows(tesk.histograms(held, model=model)) == expected
    matrix = tesk.histograms(held, model=path, jobs=2)
    assert matrix_rows(matrix) == expected
    assert matrix.shape[1] == int(np.prod(tesk.System(model.specification).bin_counts)) * model.grid ** 2
    assert matrix_rows(tesk.histograms(held, SPEC, normalize=True)) != expected


def test_the_features_of_a_model_read_pictures_as_it_records(tool, pictures, tmp_path):
    root, _, _ = pictures
    from PIL import Image
    stripes = np.array(textures.texture("vstripes", 44, textures.random.Random(4)), np.uint8)
    exif = Image.Exif()
    exif[0x0112] = 6
    jpeg = str(tmp_path / "turned.jpg")
    Image.fromarray(stripes).save(jpeg, quality=100, exif=exif.tobytes())
    turned, stored = train(tool, root, "read_turned"), train(tool, root, "read_stored", "--no-orientation")
    cases = [
        ("as recorded, turned", turned, {}, []),
        ("as recorded, stored", stored, {}, []),
        ("read stored", turned, {"orientation": False}, ["--no-orientation"]),
    ]
    for name, path, keywords, options in cases:
        assert matrix_rows(tesk.histograms([jpeg], model=path, **keywords)) == tool_rows(tool, path, [jpeg], *options), name
    # Turned although the model was trained on the stored pixels: the features of the other model.
    assert matrix_rows(tesk.histograms([jpeg], model=stored, orientation=True)) == tool_rows(tool, turned, [jpeg])
    assert tool_rows(tool, turned, [jpeg]) != tool_rows(tool, stored, [jpeg])


def test_the_features_of_a_format_1_model_are_the_tools_after_its_warning(tool, pictures):
    path = os.path.join(MODEL_DATA, "format1-svm.model")
    with pytest.warns(UserWarning, match="format1-svm.model: a model of format 1") as said:
        matrix = tesk.histograms(pictures[2], model=path)
    assert [warning.filename for warning in said] == [__file__]
    assert matrix_rows(matrix) == tool_rows(tool, path, pictures[2])


# Each case: the keywords given beside model=, the exception and what it says.
MODEL_REFUSALS = {
    "spec": ({"spec": SPEC}, TypeError, "spec does not go with model=, which gives the specification"),
    "spec, its old name": ({"specification": SPEC}, TypeError, "spec does not go with model="),
    "border": ({"border": 6}, TypeError, "border does not go with model="),
    "normalize given as its default": ({"normalize": False}, TypeError, "normalize does not go with model="),
    "filter": ({"filter": 0.0}, TypeError, "filter does not go with model="),
    "grid": ({"grid": 1}, TypeError, "grid does not go with model="),
    "power given as its default": ({"power": 1}, TypeError, "power does not go with model="),
    "the first of several": ({"power": 0.5, "border": 2}, TypeError, "border does not go with model="),
    "no model": ({"model": 3}, TypeError, "model is a tesk.Model or the path of a model file, not int"),
    "a missing file": ({"model": "/nonexistent/m.tesk"}, ValueError, "/nonexistent/m.tesk: no such file"),
}


@pytest.fixture(scope="module")
def svm_model(tool, pictures):
    return train(tool, pictures[0], "svm", "-c", "8", "-g", "0.5")


@pytest.mark.parametrize("case", sorted(MODEL_REFUSALS))
def test_what_contradicts_the_model_is_refused(pictures, svm_model, case):
    keywords, exception, message = MODEL_REFUSALS[case]
    keywords = {"model": svm_model, **keywords}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(exception, match=message.replace(".", r"\.")):
            tesk.histograms(pictures[2][:1], **keywords)
