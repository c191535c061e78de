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
from wheels import assert_tagged_as_auditwheel_confirms, module_architecture

wheel_path = os.environ.get("KESTRELITE_CROSS_WHEEL")
pytestmark = pytest.mark.skipif(not wheel_path,
                                reason="KESTRELITE_CROSS_WHEEL not set (scripts/cross.sh)")

SMOKE = r"""
import _kestrelite_rs as kr, platform, sys
assert platform.machine() == sys.argv[2], platform.machine()
assert kr.__file__.startswith(sys.argv[1]), kr.__file__
q = kr.QueryCompiler()
assert q.compile_update("users", ["name"], "id", "postgres") == "UPDATE users SET name = $1 WHERE id = $2"
t = kr.StateTracker(); t.set_initial_state({"a": 1.5}); t.set_field("a", 2)
assert t.get_dirty_changes() == {"a": 2}
b = kr.BatchAggregator(); assert b.add_keys_batch([1, 1, "x"]) == 2 and b.get_keys() == [1, "x"]
up, down = kr.SchemaDiffEngine().diff_table("t", {"c": {}}, {"id": "INTEGER"}, "sqlite")
assert up == ["ALTER TABLE t ADD COLUMN c TEXT;"] and down == ["ALTER TABLE t DROP COLUMN c;"]
print("smoke ok")
"""


def test_wheel_is_tagged_as_auditwheel_confirms_and_holds_the_module_and_stub():
    assert_tagged_as_auditwheel_confirms([os.environ["KESTRELITE_AUDITWHEEL"]], wheel_path)
    with zipfile.ZipFile(wheel_path) as wheel:
        assert "_kestrelite_rs-stubs/__init__.pyi" in wheel.namelist()


def test_wheel_installs_and_runs_on_its_architecture(tmp_path):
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
                           module_architecture(wheel_path)],
                          cwd=tmp_path, capture_output=True, text=True, env=env, timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (0, "smoke ok\n", "")
