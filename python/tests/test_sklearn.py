"""The scikit-learn transformer: estimator conventions, and recognition of generated textures at
least as good as the tool's nearest-neighbour leave-one-out on the same pictures."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV, StratifiedKFold, cross_val_score, cross_validate
from sklearn.pipeline import Pipeline
from sklearn.svm import SVC

import tesk
from conftest import SOURCE, random_picture
from tesk.sklearn import HistogramTransformer

sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import textures  # noqa: E402


@pytest.fixture(scope="module")
def texture_set(tmp_path_factory):
    folder = tmp_path_factory.mktemp("textures")
    written = textures.write_set(str(folder), per_class=10, size=40, seed=11)
    labels = [label for label, _ in written]
    paths = [path for _, path in written]
    return str(folder), paths, labels


def test_parameters_are_kept_unchanged_and_cloned():
    t = HistogramTransformer("Lx(1,8)+Ly(1,8)", border=3, normalize=False, power=1)
    assert t.get_params() == {"spec": "Lx(1,8)+Ly(1,8)", "border": 3, "normalize": False, "power": 1,
                              "fit_ranges": None, "grid": None, "orientation": True}
    copy = clone(t).set_params(power=0.25, fit_ranges=0.01, grid=2)
    assert copy.power == 0.25 and t.power == 1 and copy.spec == t.spec
    assert (copy.fit_ranges, copy.grid, t.fit_ranges, t.grid) == (0.01, 2, None, None)
    assert HistogramTransformer(tesk.DEFAULT_SPECIFICATION).fit([]) is not None
    fitted = HistogramTransformer("Lx(1,8)+Ly(1,8)", fit_ranges=0.01).fit([random_picture(30, 30, seed=1)])
    assert fitted.specification_ != fitted.spec
    again = clone(fitted)
    assert again.get_params() == fitted.get_params() and not hasattr(again, "specification_")


def test_transform_is_the_power_of_the_normalised_histograms():
    pictures = [random_picture(30, 30, seed=s) for s in range(3)]
    rows = HistogramTransformer("Lx(1,8)+Ly(1,8)", power=0.5).fit(pictures).transform(pictures)
    plain = tesk.histograms(pictures, "Lx(1,8)+Ly(1,8)", normalize=True)
    assert rows.shape == plain.shape == (3, 64)
    assert np.array_equal(rows.indices, plain.indices) and np.array_equal(rows.data, np.sqrt(plain.data))


@pytest.mark.parametrize("params, word", [
    ({"spec": "Lx(2,16"}, "Lx"),
    ({"power": 0}, "power"),
    ({"power": float("nan")}, "power"),
    ({"border": -2}, "border"),
    ({"grid": 0}, "grid"),
    ({"grid": 2, "normalize": False}, "normalise"),
    ({"fit_ranges": 0.5}, "quantile"),
    ({"fit_ranges": "0.01"}, "fit_ranges"),
])
def test_bad_parameters_fail_in_fit(params, word):
    with pytest.raises(ValueError, match=word):
        HistogramTransformer(**params).fit([np.zeros((20, 20), np.uint8)])


def test_grid_rows_are_the_grid_histograms_raised_to_the_power():
    pictures = [random_picture(30, 34, seed=s) for s in range(3)]
    rows = HistogramTransformer("Lx(1,4)+Ly(1,4)", grid=3, power=0.5).fit(pictures).transform(pictures)
    assert rows.shape == (3, 9 * 16)
    for row, picture in zip(rows, pictures):
        h = tesk.System("Lx(1,4)+Ly(1,4)").histogram(picture, grid=3)
        assert np.array_equal(row.indices, h.keys) and np.array_equal(row.data, np.sqrt(h.values))


# Each case: the transformer's parameters, and names expected at some columns.
NAMED_COLUMNS = {
    "one histogram": ({"spec": "Lx(1,4)+Ly(1,8)"}, {0: "Lx0_Ly0", 1: "Lx1_Ly0", 4: "Lx0_Ly1", 31: "Lx3_Ly7"}),
    "a grid, cells row by row": ({"spec": "Lx(1,4)+Ly(1,8)", "grid": 2},
                                 {0: "cell0_0:Lx0_Ly0", 33: "cell0_1:Lx1_Ly0", 64: "cell1_0:Lx0_Ly0",
                                  127: "cell1_1:Lx3_Ly7"}),
    "three terms, two of one name": ({"spec": "Lx(1,2)+Lx(2,3)+L(1,2)"}, {1: "Lx1_Lx0_L0", 2: "Lx0_Lx1_L0",
                                                                           11: "Lx1_Lx2_L1"}),
}


@pytest.mark.parametrize("name", sorted(NAMED_COLUMNS))
def test_every_column_is_named_by_its_cell_and_bins(name):
    params, expected = NAMED_COLUMNS[name]
    pictures = [random_picture(30, 34, seed=s) for s in range(2)]
    t = HistogramTransformer(**params).fit(pictures)
    names = t.get_feature_names_out()
    rows = t.transform(pictures)
    assert names.dtype == object and names.shape == (rows.shape[1],) and len(set(names)) == len(names)
    assert {column: names[column] for column in expected} == expected
    # Each occupied column's name says the bins and the cell the histogram gives its key.
    system = tesk.System(params["spec"])
    terms = [term[0] for term in system.terms]
    for picture, row in zip(pictures, rows):
        h = system.histogram(picture, normalize=True, grid=params.get("grid"))
        assert np.array_equal(row.indices, h.keys)
        for key in h.keys:
            bins = "_".join(f"{term}{b}" for term, b in zip(terms, h.bins(key)))
            cell = f"cell{h.cell(key) // h.grid}_{h.cell(key) % h.grid}:" if h.grid else ""
            assert names[key] == cell + bins


def test_scikit_learns_own_steps_take_the_names(texture_set):
    from sklearn.compose import ColumnTransformer
    from sklearn.exceptions import NotFittedError
    from sklearn.feature_selection import VarianceThreshold
    from sklearn.utils.validation import check_is_fitted

    _, paths, _ = texture_set
    with pytest.raises(NotFittedError):
        HistogramTransformer().get_feature_names_out()
    with pytest.raises(NotFittedError):
        check_is_fitted(HistogramTransformer())
    spec = "Lx(1,4)+Ly(1,4)"
    ours = HistogramTransformer(spec, grid=2).fit(paths).get_feature_names_out()
    # A step after it checks the names against the columns it was fitted on, and keeps its own.
    pipeline = Pipeline([("histogram", HistogramTransformer(spec, grid=2)), ("kept", VarianceThreshold())])
    rows = pipeline.fit_transform(paths)
    kept = pipeline.named_steps["kept"].get_support()
    assert rows.shape[1] == kept.sum() < len(ours)
    assert list(pipeline.get_feature_names_out()) == list(ours[kept])
    # A column of paths in a table: the column's name is given, and the names are the transformer's.
    table = np.array(paths, dtype=object).reshape(-1, 1)
    columns = ColumnTransformer([("h", HistogramTransformer(spec), 0)]).fit(table)
    assert list(columns.get_feature_names_out()) == [f"h__Lx{x}_Ly{y}" for y in range(4) for x in range(4)]
    assert columns.transform(table).shape == (len(paths), 16)
    with pytest.raises(ValueError, match="one column of pictures, not 2"):
        HistogramTransformer(spec).fit(paths[:2]).get_feature_names_out(["a", "b"])


def test_fit_ranges_fits_each_fold_on_its_training_part(texture_set):
    _, paths, labels = texture_set
    spec = "Lxx(2,6)+Lyy(2,6)"
    model = Pipeline([("histogram", HistogramTransformer(spec, fit_ranges=0.01, grid=2)), ("svm", SVC(C=10))])
    folds = list(StratifiedKFold(4, shuffle=True, random_state=1).split(paths, labels))
    done = cross_validate(model, paths, labels, cv=folds, n_jobs=2, return_estimator=True)
    fitted = [estimator.named_steps["histogram"].specification_ for estimator in done["estimator"]]
    assert len(set(fitted)) == len(folds)
    for specification, (train, _) in zip(fitted, folds):
        assert specification == tesk.fit_ranges([paths[i] for i in train], spec, quantile=0.01)
    assert model.named_steps["histogram"].get_params()["fit_ranges"] == 0.01   # the original is untouched
    assert not hasattr(model.named_steps["histogram"], "specification_")


def test_unreadable_picture_fails_transform():
    t = HistogramTransformer(tesk.DEFAULT_SPECIFICATION).fit([])
    with pytest.raises(ValueError, match="missing.png"):
        t.transform([np.zeros((20, 20), np.uint8), "/nonexistent/missing.png"])
    with pytest.raises(ValueError, match="picture 1: .*missing.png"):
        HistogramTransformer(fit_ranges=0.01).fit([np.zeros((20, 20), np.uint8), "/nonexistent/missing.png"])


def test_cross_validation_reaches_the_tools_leave_one_out(tool, texture_set):
    folder, paths, labels = texture_set
    report = subprocess.run([tool, "match", "--leave-one-out", "--measure", "chi2", folder],
                            capture_output=True, text=True, check=True).stdout
    tool_accuracy = float(re.search(r"accuracy: ([0-9.]+)", report).group(1))

    model = Pipeline([("histogram", HistogramTransformer("Lx(2,16)+Ly(2,16)")), ("svm", SVC(C=10, gamma="scale"))])
    folds = StratifiedKFold(5, shuffle=True, random_state=0)
    scores = cross_val_score(model, paths, labels, cv=folds, n_jobs=2)
    assert scores.mean() >= tool_accuracy - 1e-9, (scores, tool_accuracy)

    search = GridSearchCV(model, {"histogram__power": [0.5, 1.0], "svm__C": [1, 10]}, cv=folds, n_jobs=2)
    search.fit(paths, labels)
    assert search.best_score_ >= tool_accuracy - 1e-9
    assert search.best_estimator_.named_steps["histogram"].spec == "Lx(2,16)+Ly(2,16)"


def test_the_example_prints_whole_class_names_in_aligned_columns(tmp_path):
    from PIL import Image
    names = ["dots", "a_class_name_well_beyond_six"]
    for c, name in enumerate(names):
        os.mkdir(tmp_path / name)
        for i in range(4):
            Image.fromarray(random_picture(30, 30, seed=10 * c + i)).save(tmp_path / name / f"{i}.pgm")
    example = os.path.join(SOURCE, "examples", "python", "classify_folder.py")
    done = subprocess.run([sys.executable, example, str(tmp_path), "--folds", "2", "--jobs", "1"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    table = lines[lines.index("confusion matrix (rows: true class, columns: predicted):") + 1:]
    header, rows = table[0], table[1:]
    # Sorted by name, whole, and every count right under its class's name.
    assert header.split() == sorted(names) and [row.split()[0] for row in rows] == sorted(names)
    for row in rows:
        assert len(row) == len(header)
        assert sum(int(n) for n in row.split()[1:]) == 4


# The default descriptor: HistogramTransformer() takes what tesk train takes without descriptor
# options, chosen in fit from the first picture's size. Each case: how the pictures are given
# (arrays, PIL images, paths) and the grid the rule gives their size.
def grey_pictures(height, width, count=3):
    return [random_picture(height, width, seed=s) for s in range(count)]


def pil_pictures(height, width):
    from PIL import Image
    return [Image.fromarray(picture) for picture in grey_pictures(height, width)]


def path_pictures(height, width, folder):
    from PIL import Image
    paths = []
    for index, picture in enumerate(grey_pictures(height, width)):
        paths.append(str(folder / f"{index}.png"))
        Image.fromarray(picture).save(paths[-1])
    return paths


DEFAULT_CASES = {
    "28 x 28 arrays": (lambda folder: grey_pictures(28, 28), 7),
    "64 x 64 arrays, the grid's cap": (lambda folder: grey_pictures(64, 64), 8),
    "a strip, by its shorter side": (lambda folder: grey_pictures(12, 40), 3),
    "PIL images of 28 x 28": (lambda folder: pil_pictures(28, 28), 7),
    "PNG files of 21 x 36": (lambda folder: path_pictures(21, 36, folder), 5),
    "smaller than a cell": (lambda folder: grey_pictures(3, 9), 1),
}


@pytest.mark.parametrize("name", sorted(DEFAULT_CASES))
def test_the_default_is_the_rules_descriptor_for_the_first_pictures_size(name, tmp_path):
    make, grid = DEFAULT_CASES[name]
    pictures = make(tmp_path)
    t = HistogramTransformer()
    fitted = t.fit(pictures)
    assert fitted is t and t.get_params() == HistogramTransformer().get_params()   # the parameters untouched
    rule = tesk._tesk.default_descriptor(28, 28)
    assert (t.spec_, t.grid_, t.border_, t.power_, t.fit_ranges_) == (rule["spec"], grid, 0, 0.5, 0.005)
    # The oracle: the package's own functions with the chosen settings written out.
    assert t.specification_ == tesk.fit_ranges(pictures, rule["spec"], border=0, quantile=0.005)
    expected = tesk.histograms(pictures, t.specification_, border=0, normalize=True, grid=grid, power=0.5)
    rows = t.transform(pictures)
    assert rows.shape == expected.shape and np.array_equal(rows.indptr, expected.indptr)
    assert np.array_equal(rows.indices, expected.indices) and rows.data.tobytes() == expected.data.tobytes()
    # Six histograms side by side: first derivatives of 8 x 8 bins and second of 6 x 6 x 6, per cell.
    names = t.get_feature_names_out()
    assert len(names) == t.n_features_out_ == rows.shape[1] == 3 * (64 + 216) * grid * grid
    assert [name.split("_")[0] for name in names[::grid * grid * 64][:2]] == ["h0", "h1"]
    assert {name.split("_")[0] for name in names} == {f"h{part}" for part in range(6)}


def test_the_defaults_left_to_the_caller_are_taken_as_given():
    pictures = grey_pictures(28, 28)
    t = HistogramTransformer(grid=2, border=3, fit_ranges=0.02, power=1).fit(pictures)
    assert (t.grid_, t.border_, t.fit_ranges_, t.power_) == (2, 3, 0.02, 1)
    assert t.spec_ == tesk._tesk.default_descriptor(28, 28)["spec"]
    assert t.specification_ == tesk.fit_ranges(pictures, t.spec_, border=3, quantile=0.02)
    expected = tesk.histograms(pictures, t.specification_, border=3, normalize=True, grid=2, power=1)
    assert (t.transform(pictures) != expected).nnz == 0


# Each case: parameters with a spec; what fit and transform did before the default descriptor.
EXPLICIT_CASES = {
    "the tool's specification": {"spec": tesk.DEFAULT_SPECIFICATION},
    "border and power": {"spec": "Lx(1,8)+Ly(1,8)", "border": 3, "power": 1},
    "fitted ranges and a grid": {"spec": "Lxx(2,6)+Lyy(2,6)", "fit_ranges": 0.01, "grid": 2},
    "a set": {"spec": "Lx(1,3)+Ly(1,2) ; Lxx(2,2)", "grid": 3, "fit_ranges": 0.02, "power": 0.25},
    "not normalised": {"spec": "L(1,8)", "normalize": False},
}


@pytest.mark.parametrize("name", sorted(EXPLICIT_CASES))
def test_a_given_spec_computes_what_it_computed_before(name):
    params = EXPLICIT_CASES[name]
    pictures = grey_pictures(40, 36) + [os.path.join(SOURCE, "data", "sample.ppm")]
    t = HistogramTransformer(**params).fit(pictures)
    given = {key: params.get(key, default) for key, default in
             (("grid", None), ("border", None), ("fit_ranges", None), ("power", 0.5))}
    assert (t.spec_, t.grid_, t.border_, t.fit_ranges_, t.power_) == (
        params["spec"], given["grid"], given["border"], given["fit_ranges"], given["power"])
    specification = params["spec"]
    if given["fit_ranges"] is not None:
        specification = tesk.fit_ranges(pictures, specification, quantile=given["fit_ranges"])
    assert t.specification_ == specification
    expected = tesk.histograms(pictures, specification, border=given["border"],
                               normalize=params.get("normalize", True), grid=given["grid"], power=given["power"])
    rows = t.transform(pictures)
    assert np.array_equal(rows.indices, expected.indices) and rows.data.tobytes() == expected.data.tobytes()
    assert t._more_tags()["stateless"] == (given["fit_ranges"] is None)


def test_the_default_is_fitted_again_after_clone_and_set_params():
    small, large = grey_pictures(16, 16), grey_pictures(40, 40)
    t = HistogramTransformer().fit(small)
    assert t.grid_ == 4 and not t._more_tags()["stateless"]
    again = clone(t)
    assert again.get_params() == t.get_params() and not hasattr(again, "grid_") and not hasattr(again, "spec_")
    assert again.fit(large).grid_ == 8 and t.grid_ == 4
    assert again.set_params(grid=2).fit(large).grid_ == 2 and again.get_params()["grid"] == 2


# Each case: parameters, the pictures fit is given and the error's words.
DEFAULT_REFUSALS = {
    "no pictures": ({}, [], "X has none"),
    "a grid without normalising": ({"normalize": False}, grey_pictures(28, 28), "normalise.*give spec="),
    "the first picture unreadable": ({}, ["/nonexistent/missing.png"], "picture 0: .*missing.png"),
}


@pytest.mark.parametrize("name", sorted(DEFAULT_REFUSALS))
def test_the_default_refuses_what_it_cannot_be_chosen_from(name):
    params, pictures, words = DEFAULT_REFUSALS[name]
    with pytest.raises(ValueError, match=words):
        HistogramTransformer(**params).fit(pictures)


def test_pipelines_on_the_default_train_and_predict_as_on_its_rows(texture_set):
    from sklearn.svm import LinearSVC
    _, paths, labels = texture_set
    train, test = paths[::2], paths[1::2]
    train_labels, test_labels = labels[::2], labels[1::2]
    settings = HistogramTransformer().fit(train)
    rows = [tesk.histograms(part, settings.specification_, border=0, normalize=True, grid=settings.grid_, power=0.5)
            for part in (train, test)]
    for classifier in (SVC(C=10), LinearSVC(C=0.1, tol=0.1)):
        model = Pipeline([("histogram", HistogramTransformer()), ("classifier", classifier)]).fit(train, train_labels)
        predicted = model.predict(test)
        alone = clone(classifier).fit(rows[0], train_labels).predict(rows[1])
        assert list(predicted) == list(alone)
        assert np.mean(np.asarray(predicted) == np.asarray(test_labels)) > 1.5 / len(set(labels))
