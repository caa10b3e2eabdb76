"""pip install from a clean copy of the project into a fresh virtual environment, offline."""
import os
import re
import shutil
import subprocess
import sys

import pytest

import tesk

SOURCE = os.environ.get("TESK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SYSTEM_PYTHON = "/usr/bin/python3"


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as file:
        return re.search(r"project\(TESK VERSION ([0-9.]+)", file.read()).group(1)


def test_the_package_version_is_the_projects():
    assert tesk.__version__ == project_version()


def python_files(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names if name.endswith(".py"))


def test_the_build_tree_package_holds_every_python_file_pip_ships():
    source = os.path.join(SOURCE, "python", "tesk")
    # Missing files only: a file removed from the sources may linger in an older build folder.
    missing = set(python_files(source)) - set(python_files(os.path.dirname(tesk.__file__)))
    assert not missing
    tomllib = pytest.importorskip("tomllib")
    with open(os.path.join(SOURCE, "pyproject.toml"), "rb") as file:
        packages = tomllib.load(file)["tool"]["setuptools"]["packages"]
    folders = {os.path.dirname(os.path.join("tesk", name)) for name in python_files(source)}
    assert sorted(folder.replace(os.sep, ".") for folder in folders) == sorted(packages)


def clean_copy(target):
    """The project as a fresh clone has it: no build folders, no caches."""
    tracked = subprocess.run(["git", "-C", SOURCE, "ls-files", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, text=True)
    if tracked.returncode == 0:
        for name in tracked.stdout.splitlines():
            source = os.path.join(SOURCE, name)
            if os.path.isfile(source):
                os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
                shutil.copy2(source, os.path.join(target, name))
    else:
        shutil.copytree(SOURCE, target, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns(".git", "build*", "__pycache__"))


@pytest.mark.skipif(not os.path.exists(SYSTEM_PYTHON), reason="needs Debian's interpreter")
def test_pip_install_into_a_venv_and_import(tmp_path):
    source = tmp_path / "clone"
    clean_copy(str(source))
    assert not (source / "build").exists()
    venv = tmp_path / "venv"
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    environment = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4", PIP_NO_INDEX="1")
    environment.pop("PYTHONPATH", None)
    install = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "."],
                             cwd=source, env=environment, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout[-4000:] + install.stderr[-4000:]
    # setuptools' own folders stay out of build/, where the scripts keep their CMake builds.
    assert not (source / "build").exists()
    # Imported from elsewhere, with the clone gone: only the installed files remain.
    shutil.rmtree(source)
    check = subprocess.run([python, "-c", """
import os, sys, importlib.metadata, numpy as np, tesk, tesk.dask
print(tesk.__version__, importlib.metadata.version("tesk"))
assert os.path.realpath(tesk.dask.__file__).startswith(os.path.realpath(sys.prefix)), tesk.dask.__file__
assert os.path.realpath(tesk.__file__).startswith(os.path.realpath(sys.prefix)), tesk.__file__
picture = (np.arange(40 * 30) % 251).astype(np.uint8).reshape(30, 40)
h = tesk.System("Lx(2,16)+Ly(2,16)").histogram(picture)
print(int(h.pixel_count), len(os.listdir(os.path.dirname(tesk.__file__))) > 0)
"""], cwd=str(tmp_path), env=environment, capture_output=True, text=True)
    assert check.returncode == 0, check.stderr
    assert check.stdout.split() == [project_version()] * 2 + [str((30 - 12) * (40 - 12)), "True"]

    # The command line comes with the package: the same tool, giving the same bytes and statuses.
    installed = str(venv / "bin" / "tesk")
    version = subprocess.run([installed, "--version"], cwd=str(tmp_path), env=environment, capture_output=True,
                             text=True)
    assert (version.returncode, version.stdout) == (0, f"tesk {project_version()}\n"), version.stderr
    built = os.environ.get("TESK_TOOL")
    if not built:
        return
    outcomes = {}
    for name, picture in (("sample", os.path.join(SOURCE, "data", "sample.ppm")),
                          ("missing", str(tmp_path / "missing.ppm"))):
        for tool in (installed, built):
            run = subprocess.run([tool, "histogram", picture], cwd=str(tmp_path), env=environment,
                                 capture_output=True)
            outcomes.setdefault(name, []).append((run.returncode, run.stdout, run.stderr))
        assert outcomes[name][0] == outcomes[name][1], name
    assert outcomes["sample"][0][0] == 0 and outcomes["sample"][0][1].count(b"\n") == 1
    assert outcomes["missing"][0][0] != 0
    # PNG needs both codecs modules, which the installed tool finds in its own prefix: it writes the
    # maps the built tool writes, and reads them back alike.
    maps = []
    for tool in (installed, built):
        out = str(tmp_path / ("maps-%d" % len(maps)))
        written = subprocess.run([tool, "maps", "--spec", "Lx(2,8)", "--color", "--out", out,
                                  os.path.join(SOURCE, "data", "sample.ppm")], env=environment, capture_output=True)
        assert written.returncode == 0, written.stderr
        png = os.path.join(out, "sample", "1-Lx-2.png")
        read = subprocess.run([tool, "histogram", png], env=environment, capture_output=True)
        assert read.returncode == 0, read.stderr
        with open(png, "rb") as f:
            maps.append((f.read(), read.stdout))
    assert maps[0] == maps[1]
