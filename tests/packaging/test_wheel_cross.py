"""The cross-built wheel of the other architecture: named cp39-abi3 for the policy its
architecture has in pyproject.toml, which auditwheel confirms, and holding a module of that
architecture that works when installed.

scripts/cross.sh builds the wheel and runs this file with KESTRELITE_CROSS_WHEEL (the wheel),
KESTRELITE_CROSS_PYTHON (an interpreter of the wheel's architecture, emulated) and
KESTRELITE_AUDITWHEEL set; elsewhere it skips."""

import os
import subprocess
import sys
import zipfile

import pytest
from wheels import SMOKE, assert_tagged_as_auditwheel_confirms

wheel_path = os.environ.get("KESTRELITE_CROSS_WHEEL")
pytestmark = pytest.mark.skipif(not wheel_path,
                                reason="KESTRELITE_CROSS_WHEEL not set (scripts/cross.sh)")

def test_wheel_is_tagged_as_auditwheel_confirms_installs_and_runs_on_its_architecture(tmp_path):
    architecture = assert_tagged_as_auditwheel_confirms([os.environ["KESTRELITE_AUDITWHEEL"]],
                                                        wheel_path)
    with zipfile.ZipFile(wheel_path) as wheel:
        assert "_kestrelite_rs-stubs/__init__.pyi" in wheel.namelist()
    site = tmp_path / "site"
    tag = os.path.basename(wheel_path)[:-len(".whl")].split("-")[-1]
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-index", "--no-deps",
         "--target", str(site), "--only-binary=:all:", "--implementation", "cp",
         "--python-version", "3.11", "--abi", "abi3", "--platform", tag, wheel_path],
        check=True,
    )
    env = dict(os.environ, PYTHONPATH=str(site))
    done = subprocess.run([os.environ["KESTRELITE_CROSS_PYTHON"], "-c", SMOKE, str(site),
                           architecture],
                          cwd=tmp_path, capture_output=True, text=True, env=env, timeout=300)
    assert (done.returncode, done.stderr) == (0, ""), done.stdout + done.stderr
    assert done.stdout.startswith("smoke ok"), done.stdout
