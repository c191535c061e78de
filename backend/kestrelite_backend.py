"""The project's build backend: setuptools' own, asking the build frontend for a cmake from
the package index only when the machine has no usable one.

setup.py drives CMake through the `cmake` first on PATH. A machine may have none, one older
than CMakeLists.txt asks for, or one that does not run where the frontend builds: a console
script of the index's `cmake` package installed for another interpreter cannot import its
package inside an isolated build environment. In each case the wheel's build requirements
gain `cmake`, whose console script the frontend then puts first on PATH; a working cmake of
a suitable version costs no download."""

import pathlib
import re
import subprocess

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403 (the hooks this module does not change)


def minimum_cmake():
    """The (major, minor) of CMakeLists.txt's cmake_minimum_required."""
    text = (pathlib.Path(__file__).resolve().parent.parent / "CMakeLists.txt").read_text()
    found = re.search(r"cmake_minimum_required\s*\(\s*VERSION\s+(\d+)\.(\d+)", text)
    return int(found.group(1)), int(found.group(2))


def usable_cmake_version():
    """The (major, minor) of the `cmake` on PATH when it runs, else None."""
    try:
        shown = subprocess.run(["cmake", "--version"], capture_output=True, text=True,
                               timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    found = re.match(r"cmake version (\d+)\.(\d+)", shown)
    return (int(found.group(1)), int(found.group(2))) if found else None


def _cmake_requirement():
    version, minimum = usable_cmake_version(), minimum_cmake()
    if version is not None and version >= minimum:
        return []
    return ["cmake>=%d.%d" % minimum]


def get_requires_for_build_wheel(config_settings=None):
    return _setuptools.get_requires_for_build_wheel(config_settings) + _cmake_requirement()


def get_requires_for_build_editable(config_settings=None):
    return _setuptools.get_requires_for_build_editable(config_settings) + _cmake_requirement()
