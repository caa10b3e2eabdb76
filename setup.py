"""Builds the Python package's compiled module and the command-line tool with this project's CMake
build.

    /usr/bin/python3 -m venv --system-site-packages env
    env/bin/pip install --no-build-isolation --no-index .

One CMake run builds the module and the `tesk` tool, installs them into a staging folder, and
this copies them into the package:
- tesk/_tesk*.so, with libTESK beside it ($ORIGIN rpath);
- tesk/_prefix/bin/tesk, with libTESK, libtesk_codecs.so and libtesk_qt_codecs.so in
  tesk/_prefix/lib: the tool as `cmake --install` lays it out, so its $ORIGIN/../lib rpath and
  the codecs modules beside the library work unchanged (libTESK is shipped twice, some 300 kB, rather than rewriting the rpath).
The `tesk` command on the environment's PATH is the console script tesk._tool:main, which
replaces its own process with that binary (os.execv): arguments, standard streams, exit status
and signals are the tool's own.

CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs (4 when unset). The version is the CMake
project's. setuptools works in build-pip/ (its build/lib..., build/temp... and the CMake build
under it), not in build/, where the scripts keep their CMake builds.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    """The version of project(TESK VERSION x.y.z) in CMakeLists.txt, the one place it is written."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as file:
        found = re.search(r"^\s*project\(\s*TESK\s+VERSION\s+([0-9][0-9.]*)", file.read(), re.MULTILINE)
    if not found:
        raise RuntimeError("CMakeLists.txt: no project(TESK VERSION ...) to take the version from")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        stage = os.path.abspath(os.path.join(self.build_temp, "stage"))
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DTESK_BUILD_TESTS=OFF", "-DTESK_BUILD_TOOLS=ON", "-DTESK_BUILD_EXAMPLES=OFF",
                     "-DTESK_BUILD_BENCH=OFF", "-DTESK_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}",
                     "-DCMAKE_INSTALL_LIBDIR=lib", "-DTESK_PYTHON_INSTALL_DIR=python"]
        environment = dict(os.environ)
        environment.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(configure, check=True, env=environment)
        subprocess.run(["cmake", "--build", build, "--target", "_tesk", "tesk", "tesk_codecs",
                        "tesk_qt_codecs_module"], check=True,
                       env=environment)
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run(["cmake", "--install", build, "--prefix", stage], check=True, env=environment)

        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(target, exist_ok=True)
        (module,) = glob.glob(os.path.join(stage, "python", "tesk", "_tesk*.so"))
        shutil.copyfile(module, self.get_ext_fullpath(ext.name))
        # The name the module asks for is the library's soname; copy the file it points to.
        (library,) = [p for p in glob.glob(os.path.join(stage, "lib", "libTESK.so.*"))
                      if "." not in p.rsplit(".so.", 1)[1]]
        shutil.copyfile(os.path.realpath(library), os.path.join(target, os.path.basename(library)))
        # The tool, in its installed layout.
        prefix = os.path.join(target, "_prefix")
        shutil.rmtree(prefix, ignore_errors=True)
        os.makedirs(os.path.join(prefix, "bin"))
        os.makedirs(os.path.join(prefix, "lib"))
        shutil.copy2(os.path.join(stage, "bin", "tesk"), os.path.join(prefix, "bin", "tesk"))
        shutil.copyfile(os.path.realpath(library), os.path.join(prefix, "lib", os.path.basename(library)))
        for name in ("libtesk_codecs.so", "libtesk_qt_codecs.so"):
            (codecs,) = glob.glob(os.path.join(stage, "lib", name))
            shutil.copyfile(codecs, os.path.join(prefix, "lib", name))


setup(version=project_version(), ext_modules=[Extension("tesk._tesk", sources=[])],
      cmdclass={"build_ext": CMakeBuild}, options={"build": {"build_base": "build-pip"}})
