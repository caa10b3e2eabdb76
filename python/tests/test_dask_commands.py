"""The Dask command's histogram options, its --model and its classify command, each run once on a
local cluster of worker processes (loopback only) and compared with the tool's own output for the
same arguments, byte for byte: the part files joined against its standard output, the names files
against its --names-file, and the lines naming the pictures that failed against its standard error."""
import contextlib
import glob
import io
import os
import socket
import subprocess
import sys

import numpy as np
import pytest

import tesk
from conftest import SAMPLE, random_picture

pytest.importorskip("distributed")
import tesk.dask as td  # noqa: E402  (after the skip)
import tesk.dask.__main__ as dask_command  # noqa: E402

# Generous for a loaded two-core machine; a run here takes a few seconds.
RUN_SECONDS = 120


def save(array, path, **options):
    from PIL import Image
    Image.fromarray(array).save(path, **options)


def turned_jpeg(path, seed):
    """A JPEG whose EXIF orientation says to turn it a quarter, wider than high: read turned or as
    stored, its histogram differs."""
    from PIL import Image
    exif = Image.Exif()
    exif[0x0112] = 6
    save(random_picture(30, 44, 3, seed=seed), path, exif=exif.tobytes(), quality=95)


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    """Two class folders of grey PGM, colour PNG and turned JPEG pictures of varied sizes, and loose
    pictures that fail: one too small for the default border, one missing."""
    root = tmp_path_factory.mktemp("pictures")
    for c, name in enumerate(("bark", "moss")):
        folder = root / "classes" / name
        folder.mkdir(parents=True)
        for i in range(9):
            seed = 100 * c + i
            if i % 4 == 3:
                turned_jpeg(str(folder / f"{i}.jpg"), seed)
            elif i % 2:
                save(random_picture(20 + 3 * i, 26 + 2 * i, 3, seed=seed), str(folder / f"{i}.png"))
            else:
                save(random_picture(22 + 2 * i, 24 + 3 * i, seed=seed), str(folder / f"{i}.pgm"))
    (root / "loose").mkdir()
    save(random_picture(8, 9, seed=5), str(root / "loose" / "tiny.png"))
    return root


def arguments_for(pictures, given):
    """The picture arguments: the class folders, the picture too small and a missing one."""
    if given == "classes":
        return []
    return [str(pictures / "classes" / "bark"), str(pictures / "classes" / "moss"),
            str(pictures / "loose" / "tiny.png"), str(pictures / "loose" / "missing.png")]


def tool_run(tool, command, arguments, folder):
    """(status, stdout, names file or None, the lines of stderr) of the tool."""
    names = os.path.join(folder, "tool.names")
    extra = ["--names-file", names] if command == "histogram" else []
    done = subprocess.run([tool, command] + extra + arguments, capture_output=True, timeout=RUN_SECONDS,
                          stdin=subprocess.DEVNULL)
    named = None
    if extra and os.path.exists(names):
        with open(names, "rb") as file:
            named = file.read()
    return done.returncode, done.stdout, named, done.stderr.decode().splitlines()


def dask_run(cluster, command, arguments, out):
    """(status, the part files joined, their names files joined, the lines of stderr) of the Dask
    command, partitions of 4 pictures so that every run has several parts."""
    done = subprocess.run([sys.executable, "-m", "tesk.dask", command, "--scheduler", cluster.scheduler.address,
                           "--partition-size", "4", "--output", out] + arguments,
                          capture_output=True, timeout=RUN_SECONDS, stdin=subprocess.DEVNULL)
    assert done.stdout == b""
    data = sorted(glob.glob(os.path.join(out, "part-*.svm")) + glob.glob(os.path.join(out, "part-*.txt")))
    names = sorted(glob.glob(os.path.join(out, "part-*.names")))
    assert len(data) == len(names) > 1 and td.read_manifest(out) is not None
    joined = [b"".join(open(file, "rb").read() for file in files) for files in (data, names)]
    return done.returncode, joined[0], joined[1], done.stderr.decode().splitlines()


# Each case: the options given to both, and whether the pictures are given as --classes.
HISTOGRAM_OPTIONS = {
    "plain": [],
    "normalize": ["--normalize"],
    "filter": ["--filter", "0.02"],
    "filter-normalize-border": ["--filter", "0.01", "--normalize", "--border", "3"],
    "grid-3": ["--grid", "3"],
    "power-half": ["--power", "0.5"],
    "grid-power-normalize": ["--grid", "2", "--power", "0.5", "--normalize"],
    "libsvm-label": ["--libsvm", "--label", "-3", "--normalize"],
    "libsvm-classes-power": ["--libsvm", "--classes", "{classes}", "--power", "2"],
    "no-orientation": ["--no-orientation"],
    "precision-6": ["--precision", "6", "--normalize"],
    "precision-2-libsvm-grid": ["--precision", "2", "--libsvm", "--grid", "2"],
    "names": ["--names"],
    "names-precision": ["--names", "--precision", "4", "--power", "0.25"],
    # Counts cubed, written with an exponent at 3 digits, and normalised fractions to the fourth,
    # small enough for an exponent at 17.
    "huge-values-precision-3": ["--power", "3", "--precision", "3"],
    "tiny-values": ["--normalize", "--power", "4"],
    "max-megapixels": ["--max-megapixels", "0.0012"],
    "fitted-ranges-spec": ["--spec", "L(1,6,40,200)+Lxy(1.5,5,-20,20)", "--normalize"],
    "set": ["--spec", "Lx(1,4)+Ly(1,4) ; Lxx(2,3)+Lyy(2,3)+Lxy(2,3)"],
    "set-grid-power-libsvm": ["--spec", "Lx(1,6)+Ly(1,6);Lxx(1.5,4)", "--grid", "2", "--power", "0.5", "--libsvm"],
    "set-normalize-names-border": ["--spec", "L(1,8) ; Lx(2,5)+Ly(2,5)", "--normalize", "--names", "--border", "3"],
}


@pytest.fixture(scope="module")
def plain_output(tool, pictures, tmp_path_factory):
    """The tool's output without options, which every other option set must change."""
    return tool_run(tool, "histogram", arguments_for(pictures, None), str(tmp_path_factory.mktemp("plain")))[1]


@pytest.mark.parametrize("case", sorted(HISTOGRAM_OPTIONS))
def test_each_option_set_writes_what_tesk_histogram_writes(cluster, tool, pictures, plain_output, tmp_path, case):
    options = [word.format(classes=pictures / "classes") for word in HISTOGRAM_OPTIONS[case]]
    arguments = options + arguments_for(pictures, "classes" if "--classes" in options else None)
    extra = ["--classes-file", str(tmp_path / "classes.txt")] if "--classes" in options else []
    code, data, names, stderr = tool_run(tool, "histogram", extra + arguments, str(tmp_path))
    assert code in (0, 1) and data
    if case != "plain":
        assert data != plain_output, "the option changes nothing here: the case would show no fault"
    ours = dask_run(cluster, "histogram", arguments, str(tmp_path / "out"))
    assert ours[:3] == (code, data, names)
    # The pictures that failed, named in the tool's words (its --border, its --max-megapixels).
    assert [line for line in ours[3] if line.startswith("tesk: ")] == stderr
    if "--classes" in options:
        assert (tmp_path / "out" / "classes.txt").read_bytes() == (tmp_path / "classes.txt").read_bytes()


def test_a_picture_turned_by_its_exif_orientation_is_read_as_stored_with_no_orientation(pictures):
    # What the no-orientation case relies on: the turned pictures' histograms differ read either way.
    turned = glob.glob(str(pictures / "classes" / "*" / "*.jpg"))
    assert turned
    system = tesk.System()
    for path in turned:
        assert system.histogram(path).to_text() != system.histogram(path, orientation=False).to_text()


def test_sparse_rows_of_a_grid_have_the_grids_columns(cluster, pictures):
    paths = sorted(glob.glob(str(pictures / "classes" / "*" / "*")))
    rows = td.histograms(paths, grid=2, power=0.5, orientation=False, partition_size=5, client=cluster).to_sparse()
    expected = tesk.histograms(paths, grid=2, power=0.5, orientation=False)
    assert rows.shape == expected.shape == (len(paths), 4 * 16 * 16)
    for a, b in [(rows.indptr, expected.indptr), (rows.indices, expected.indices), (rows.data, expected.data)]:
        assert np.array_equal(a, b)


def test_sparse_rows_of_a_set_are_each_histogram_alone_side_by_side(cluster, pictures):
    from scipy import sparse

    paths = sorted(glob.glob(str(pictures / "classes" / "*" / "*")))
    spec = "Lx(1,4)+Ly(1,4) ; Lxx(2,3)+Lyy(2,3)+Lxy(2,3)"
    border = tesk.System(spec).border
    rows = td.histograms(paths, spec, grid=2, normalize=True, power=0.5, partition_size=5, client=cluster).to_sparse()
    alone = [tesk.histograms(paths, part, border=border, grid=2, power=0.5) for part in spec.split(";")]
    expected = sparse.hstack(alone).tocsr()
    assert rows.shape == expected.shape == (len(paths), 4 * (16 + 27))
    assert (rows != expected).nnz == 0


# ---------------------------------------------------------------------------------------------------
# A model's features, and the classes it gives


@pytest.fixture(scope="module")
def models(tool, pictures, tmp_path_factory):
    """Models of tesk train: its defaults with probabilities, and without; fitted ranges over a grid
    with probabilities, from the stored pixels; and two of nearest neighbours, the defaults and a
    vote of three by chi2 over a grid."""
    folder = tmp_path_factory.mktemp("models")
    made = {}
    for name, options in {
        # The descriptor given outright: the tests of these two read the tiny picture's refusal by
        # their border. "defaults" is what train chooses given nothing.
        "plain": ["--spec", "Lx(2,16)+Ly(2,16)", "--probability"],
        "bare": ["--spec", "Lx(2,16)+Ly(2,16)"],
        "defaults": [],
        "fitted-grid": ["--spec", "Lx(1,6)+Ly(1,6)", "--fit-ranges", "--grid", "2", "--power", "0.25", "--border",
                        "4", "--no-orientation", "--probability"],
        "nearest": ["--nearest"],
        "nearest-chi2-grid": ["--nearest", "--measure", "chi2", "--k", "3", "--grid", "2"],
    }.items():
        made[name] = str(folder / f"{name}.model")
        done = subprocess.run([tool, "train", "--classes", str(pictures / "classes"), "--output", made[name]]
                              + options, capture_output=True, timeout=RUN_SECONDS, stdin=subprocess.DEVNULL)
        assert done.returncode == 0, done.stderr
    # A model of a set of joint histograms.
    made["set"] = str(folder / "set.model")
    done = subprocess.run([tool, "train", "--classes", str(pictures / "classes"), "--output", made["set"], "--spec",
                           "Lx(1,4)+Ly(1,4);Lxx(2,3)+Lyy(2,3)", "--grid", "2", "--probability"],
                          capture_output=True, timeout=RUN_SECONDS, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return made


def written_out(model, stored_pixels=False):
    """tesk histogram's options for the features of a model: its settings written out."""
    options = ["--spec", model.specification, "--border", str(model.border), "--grid", str(model.grid),
               "--power", repr(model.power)]
    return options + (["--no-orientation"] if stored_pixels or model.orientation is False else [])


# Each case: the model, the Dask command's options beside --model, and whether --no-orientation is
# asked for beside the model.
MODEL_FEATURES = {
    "defaults-text": ("plain", [], False),
    "defaults-read-as-stored": ("plain", ["--no-orientation"], True),
    "fitted-grid-libsvm-classes": ("fitted-grid", ["--libsvm", "--classes", "{classes}", "--precision", "9"], False),
    "fitted-grid-names": ("fitted-grid", ["--names"], False),
    "nearest-text": ("nearest", [], False),
    "nearest-grid-libsvm-classes": ("nearest-chi2-grid", ["--libsvm", "--classes", "{classes}"], False),
    "set-names": ("set", ["--names"], False),
    "train-defaults": ("defaults", [], False),
}


@pytest.mark.parametrize("case", sorted(MODEL_FEATURES))
def test_a_models_features_are_tesk_histogram_with_its_settings_written_out(cluster, tool, pictures, models,
                                                                            tmp_path, case):
    name, options, stored_pixels = MODEL_FEATURES[case]
    model = tesk.Model(models[name])
    if name == "fitted-grid":
        # The fitted ranges are the model's own: a specification without them gives other bins.
        assert model.specification != "Lx(1,6,-128,128)+Ly(1,6,-128,128)" and model.grid == 2
        assert model.orientation is False
    options = [word.format(classes=pictures / "classes") for word in options]
    pictures_given = arguments_for(pictures, "classes" if "--classes" in options else None)
    tool_options = [word for word in options if word != "--no-orientation"] + written_out(model, stored_pixels)
    extra = ["--classes-file", str(tmp_path / "classes.txt")] if "--classes" in options else []
    code, data, names, stderr = tool_run(tool, "histogram", extra + tool_options + pictures_given, str(tmp_path))
    assert code in (0, 1) and data
    # The tool's own --model gives them too, and names the pictures that fail by the model's border.
    arguments = ["--model", models[name]] + options + pictures_given
    direct = tool_run(tool, "histogram", extra + arguments, str(tmp_path))
    assert direct[:3] == (code, data, names)
    assert [line.replace(f"inside the model's border of {model.border} pixels",
                         f"inside a border of {model.border} (--border)") for line in direct[3]] == stderr
    ours = dask_run(cluster, "histogram", arguments, str(tmp_path / "out"))
    assert ours[:3] == (code, data, names)
    failed = [line for line in ours[3] if line.startswith("tesk: ")]
    assert failed == direct[3]
    # A border of 0 leaves even the tiny picture something inside it.
    if not pictures_given or model.border == 0:
        return
    assert f"tesk: {pictures_given[2]}: 9x8 pixels leave nothing inside the model's border of " \
           f"{model.border} pixels" in failed


# Each case: the model and the options given to both tesk classify and the Dask command.
CLASSIFY = {
    "classes": ("plain", []),
    "probabilities": ("fitted-grid", ["--probability"]),
    "read-as-stored": ("plain", ["--no-orientation", "--probability"]),
    "bounded-size": ("fitted-grid", ["--max-megapixels", "0.0012", "--probability"]),
    "nearest": ("nearest", []),
    "nearest-chi2-vote-grid": ("nearest-chi2-grid", []),
    "set-probabilities": ("set", ["--probability"]),
    "train-defaults": ("defaults", []),
}


@pytest.mark.parametrize("case", sorted(CLASSIFY))
def test_classify_writes_what_tesk_classify_prints(cluster, tool, pictures, models, tmp_path, case):
    name, options = CLASSIFY[case]
    arguments = ["--model", models[name]] + options + arguments_for(pictures, None)
    code, printed, _, stderr = tool_run(tool, "classify", arguments, str(tmp_path))
    assert code == 1 and printed.count(b"\n") >= 6
    if "--no-orientation" in options:
        turned = [word for word in arguments if word != "--no-orientation"]
        assert tool_run(tool, "classify", turned, str(tmp_path))[1] != printed, "the case would show no fault"
    ours = dask_run(cluster, "classify", arguments, str(tmp_path / "out"))
    assert ours[:2] == (code, printed)
    lines = printed.decode().splitlines()
    assert ours[2].decode().splitlines() == [line.split("\t")[0] for line in lines]
    assert [line for line in ours[3] if line.startswith("tesk: ")] == stderr
    if "--probability" in options:
        assert all(len(line.split("\t")) == 4 for line in lines)
    manifest = td.read_manifest(str(tmp_path / "out"))
    assert manifest["kind"] == "classes" and manifest["lines"] == len(lines)
    # The missing picture fails, and the tiny one where the model's border leaves it nothing.
    assert len(manifest["failed"]) == len(stderr) >= (2 if tesk.Model(models[name]).border > 0 else 1)


def test_the_classify_api_gives_the_lines_of_the_command(cluster, tool, pictures, models, tmp_path):
    tiny = str(pictures / "loose" / "tiny.png")
    paths = sorted(glob.glob(str(pictures / "classes" / "*" / "*")))
    paths.insert(5, tiny)
    written = td.classify(paths, tesk.Model(models["fitted-grid"]), probability=True, partition_size=6,
                          client=cluster).to_text(str(tmp_path / "out"))
    assert written.lines == len(paths) - 1
    # Named as the package names it: the model's border, the picture as given.
    assert written.failures == [td.Failure(5, tiny, "9x8 pixels leave nothing inside the model's border of 4 pixels")]
    code, printed, _, _ = tool_run(tool, "classify", ["--model", models["fitted-grid"], "--probability"] + paths,
                                   str(tmp_path))
    assert code == 1
    assert b"".join(open(file, "rb").read() for file in written.files) == printed


def in_process(command, arguments, tmp_path):
    """The Dask command run in this process up to its refusal (none reaches a cluster)."""
    errors = io.StringIO()
    with contextlib.redirect_stderr(errors):
        code = dask_command.main([command, "--output", str(tmp_path / "out")] + arguments)
    return code, errors.getvalue().splitlines()


MODEL_REFUSALS = {name: ([f"--{name}"] + ([] if name == "normalize" else [value]), f"--{name}")
                  for name, value in [("spec", "L(1,4)"), ("border", "2"), ("grid", "2"), ("power", "1"),
                                      ("normalize", None), ("filter", "0.1")]}


@pytest.mark.parametrize("case", sorted(MODEL_REFUSALS))
def test_the_settings_a_model_gives_are_refused_beside_it(tool, pictures, models, tmp_path, case):
    options, named = MODEL_REFUSALS[case]
    arguments = ["--model", models["plain"]] + options + arguments_for(pictures, None)
    done = subprocess.run([tool, "histogram"] + arguments, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    code, lines = in_process("histogram", arguments, tmp_path)
    assert (code, lines[0]) == (done.returncode, done.stderr.splitlines()[0]) == (
        2, f"tesk: {named} does not go with --model, which gives the specification, border, grid, normalisation "
           "and power")
    assert not (tmp_path / "out").exists()
    with pytest.raises(TypeError, match=f"^{case} does not go with model"):
        td.histograms(arguments_for(pictures, None), model=models["plain"],
                      **{case: {"spec": "L(1,4)", "normalize": True}.get(case, 2)})


# Each case: the command, its arguments beside the picture, and the tool's arguments whose first
# line of standard error and status the Dask command must give, or (status, line) where the tool
# has no such command line.
REFUSALS = {
    "no-model": ("classify", [], (2, "tesk: classify needs --model MODEL")),
    "missing-model": ("classify", ["--model", "{folder}/none.model"], ["classify", "--model", "{folder}/none.model"]),
    "damaged-model": ("classify", ["--model", "{folder}/damaged.model"],
                      ["classify", "--model", "{folder}/damaged.model"]),
    "no-probabilities": ("classify", ["--model", "{bare}", "--probability"],
                         ["classify", "--model", "{bare}", "--probability"]),
    "option-classify-lacks": ("classify", ["--model", "{bare}", "--spec", "L(1,4)"],
                              ["classify", "--model", "{bare}", "--spec", "L(1,4)"]),
    "nearest-no-probabilities": ("classify", ["--model", "{nearest}", "--probability"],
                                 ["classify", "--model", "{nearest}", "--probability"]),
    "names-with-libsvm": ("histogram", ["--libsvm", "--names"],
                          (2, "tesk: --names does not go with --libsvm, whose lines have no room for a name: the "
                              "names files name each line's picture")),
    "filter-with-grid": ("histogram", ["--grid", "2", "--filter", "0.1"], ["histogram", "--grid", "2", "--filter", "0.1"]),
    "filter-with-set": ("histogram", ["--spec", "Lx(1,4);Ly(1,4)", "--filter", "0.1"],
                        ["histogram", "--spec", "Lx(1,4);Ly(1,4)", "--filter", "0.1"]),
    "model-unreadable": ("histogram", ["--model", "{folder}/damaged.model"],
                         ["histogram", "--model", "{folder}/damaged.model"]),
    # An option is named in full: a start of one is no option.
    "abbreviated-flag": ("histogram", ["--norm"], ["histogram", "--norm"]),
    "abbreviated-valued": ("histogram", ["--prec", "3"], ["histogram", "--prec", "3"]),
    "abbreviated-classify": ("classify", ["--model", "{bare}", "--prob"], ["classify", "--model", "{bare}", "--prob"]),
    # The word after an option is its value, "--" too.
    "label-dashes": ("histogram", ["--libsvm", "--label", "--"], ["histogram", "--libsvm", "--label", "--"]),
    "border-dashes": ("histogram", ["--border", "--"], ["histogram", "--border", "--"]),
    "spec-dashes": ("histogram", ["--spec", "--"], ["histogram", "--spec", "--"]),
    "grid-dashes-then-number": ("histogram", ["--grid", "--", "2"], ["histogram", "--grid", "--", "2"]),
    "model-dashes": ("classify", ["--model", "--"], ["classify", "--model", "--"]),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_refusals_are_the_tools(tool, pictures, models, tmp_path, case):
    command, options, expected = REFUSALS[case]
    (tmp_path / "damaged.model").write_bytes(open(models["bare"], "rb").read()[:-30])
    fill = {"folder": tmp_path, "bare": models["bare"], "nearest": models["nearest"]}
    options = [word.format(**fill) for word in options]
    given = [str(pictures / "classes" / "bark" / "0.pgm")]
    if isinstance(expected, list):
        done = subprocess.run([tool] + [word.format(**fill) for word in expected] + given, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL)
        assert done.returncode in (1, 2) and done.stdout == ""
        expected = (done.returncode, done.stderr.splitlines()[0])
    else:
        expected = (expected[0], expected[1].format(**fill))
    code, lines = in_process(command, options + given, tmp_path)
    assert (code, lines[0]) == expected
    assert not (tmp_path / "out").exists()


@pytest.fixture(scope="module")
def awkward(tool, tmp_path_factory):
    """Three class folders of four pictures, every name holding a blank, a tab, a backslash or a
    byte that is not UTF-8, and a model of them with probabilities: each written its own way on a
    line."""
    root = os.fsencode(tmp_path_factory.mktemp("awkward"))
    for c, name in enumerate((b"dry bark", b"moss\tgreen\\", b"caf\xe9")):
        folder = os.path.join(root, b"classes", name)
        os.makedirs(folder)
        for i in range(4):
            made = os.path.join(root, b"made.pgm")
            save(random_picture(24 + 2 * i, 26 + i, seed=10 * c + i), os.fsdecode(made))
            os.rename(made, os.path.join(folder, b"p %d\t\xff.pgm" % i))
    model = os.path.join(root, b"awkward.model")
    done = subprocess.run([tool, "train", "--classes", os.path.join(root, b"classes"), "--output", model,
                           "--probability"], capture_output=True, timeout=RUN_SECONDS, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return os.fsdecode(os.path.join(root, b"classes")), os.fsdecode(model)


# Each case: the command and its options beside the awkward class folders.
AWKWARD_NAMES = {
    "histogram-names": ("histogram", ["--names", "--precision", "3"]),
    "histogram-libsvm-classes": ("histogram", ["--libsvm", "--classes", "{classes}"]),
    "classify-probabilities": ("classify", ["--model", "{model}", "--probability"]),
}


@pytest.mark.parametrize("case", sorted(AWKWARD_NAMES))
def test_awkward_names_are_written_as_the_tool_writes_them(cluster, tool, awkward, tmp_path, case):
    classes, model = awkward
    command, options = AWKWARD_NAMES[case]
    options = [word.format(classes=classes, model=model) for word in options]
    folders = [] if "--classes" in options else sorted(glob.glob(os.path.join(classes, "*")))
    extra = ["--classes-file", str(tmp_path / "classes.txt")] if "--classes" in options else []
    code, data, names, stderr = tool_run(tool, command, extra + options + folders, str(tmp_path))
    assert (code, stderr) == (0, []) and data.count(b"\n") == 12
    assert b"p 0\\t\\xFF.pgm" in (data if command == "classify" else names)
    ours = dask_run(cluster, command, options + folders, str(tmp_path / "out"))
    assert ours[:2] == (code, data)
    if names is not None:
        assert ours[2] == names
    if command == "classify":
        assert b"\tmoss\\tgreen\\\\:" in data and b"\tcaf\\xE9:" in data
    if "--classes" in options:
        assert (tmp_path / "out" / "classes.txt").read_bytes() == (tmp_path / "classes.txt").read_bytes()


def test_a_fault_in_what_a_worker_is_handed_raises_and_is_no_pictures_failure(pictures, models):
    picture = str(pictures / "classes" / "bark" / "0.pgm")
    items = [(0, picture, None, picture)]
    features = td.histograms([picture])._features()
    for lines in [td._HistogramLines(features._replace(grid="2"), False, 17, False),
                  td._ClassLines(models["bare"], False, "yes", None, "tool")]:
        with pytest.raises(TypeError):
            list(lines(items))


def test_a_later_run_without_classes_leaves_no_class_names_of_an_earlier_one(cluster, pictures, tmp_path):
    out = str(tmp_path / "out")
    dask_run(cluster, "histogram", ["--libsvm", "--classes", str(pictures / "classes")], out)
    assert os.path.isfile(os.path.join(out, "classes.txt"))
    code, _, _, lines = dask_run(cluster, "histogram", [str(pictures / "classes" / "bark")], out)
    assert code == 0 and f"tesk: {out}/classes.txt: removed, a part of an earlier run" in lines
    assert not os.path.exists(os.path.join(out, "classes.txt"))
    assert td.read_manifest(out)["classes"] is None


def test_the_local_cluster_takes_no_fixed_port(pictures, tmp_path):
    # The port a dashboard takes unless told otherwise, held busy (by another program, if it has it).
    with socket.socket() as held:
        try:
            held.bind(("127.0.0.1", 8787))
            held.listen()
        except OSError:
            pass
        done = subprocess.run([sys.executable, "-m", "tesk.dask", "histogram", "--workers", "1", "--output",
                               str(tmp_path / "out"), str(pictures / "classes" / "bark" / "0.pgm")],
                              capture_output=True, text=True, timeout=RUN_SECONDS, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stderr) == (0, "")


def test_a_folder_of_class_folders_given_as_pictures_is_named_so(tool, pictures, models, tmp_path):
    classes = str(pictures / "classes")
    empty = f"tesk: {classes}: no pictures in this folder ({', '.join(tesk.picture_suffixes())})"
    done = subprocess.run([tool, "histogram", classes], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    code, lines = in_process("histogram", [classes], tmp_path)
    assert (code, lines) == (done.returncode, done.stderr.splitlines())
    assert (code, lines[-1]) == (1, f"{empty}; it holds class subfolders: use --libsvm --classes {classes}")
    # The Dask command's classify has no --evaluate to offer in its place.
    code, lines = in_process("classify", ["--model", models["bare"], classes], tmp_path)
    assert (code, lines[-1]) == (1, f"{empty}; its pictures are in subfolders, which are not searched: name them")


# Each case: a call of the package's Dask functions, the exception and its words; each is raised
# before anything is sent or written.
API_REFUSALS = {
    "precision-beyond": (lambda p, m, out: td.histograms(p).to_text(out, precision=18), ValueError,
                         "precision needs a whole number from 1 to 17, not 18"),
    "precision-not-whole": (lambda p, m, out: td.histograms(p).to_libsvm(out, precision=6.5), TypeError, "precision"),
    "names-not-a-flag": (lambda p, m, out: td.histograms(p).to_text(out, names="yes"), TypeError, "names"),
    "grid-with-filter": (lambda p, m, out: td.histograms(p, grid=2, filter=0.1), ValueError,
                         "filter does not go with a grid, whose cells are normalised"),
    "no-probabilities": (lambda p, m, out: td.classify(p, m["bare"], probability=True), ValueError,
                         "{bare}: no probabilities: the model was not trained with --probability"),
    "nearest-no-probabilities": (lambda p, m, out: td.classify(p, m["nearest"], probability=True), ValueError,
                                 "{nearest}: no probabilities: the model was not trained with --probability (it is "
                                 "a nearest-neighbour model)"),
    "model-of-nothing": (lambda p, m, out: td.histograms(p, model=out), ValueError, "{out}: is a folder"),
}


@pytest.mark.parametrize("case", sorted(API_REFUSALS))
def test_the_package_refuses_before_anything_is_sent(pictures, models, tmp_path, case):
    call, error, words = API_REFUSALS[case]
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(error) as raised:
        call(arguments_for(pictures, None), models, str(out))
    assert words.format(bare=models["bare"], nearest=models["nearest"], out=out) in str(raised.value)
    assert os.listdir(out) == []
