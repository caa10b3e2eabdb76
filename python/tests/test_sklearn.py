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
    assert HistogramTransformer().fit([]) is not None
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
    t = HistogramTransformer().fit([])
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
