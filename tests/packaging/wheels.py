"""What the wheel checks share: the policy pyproject.toml sets for an architecture,
auditwheel's verdict on a wheel, and the script that tries an installed wheel."""

import os
import re
import subprocess

try:
    import tomllib
except ModuleNotFoundError:  # before 3.11
    import tomli as tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Run by an interpreter of the wheel's architecture with the folder the wheel was installed
# into and that architecture's name as arguments.
SMOKE = r"""
import _kestrelite_rs as kr, platform, sys
assert kr.__file__.startswith(sys.argv[1]), kr.__file__
assert platform.machine() == sys.argv[2], platform.machine()
q = kr.QueryCompiler()
assert q.compile_update("users", ["name"], "id", "postgres") == "UPDATE users SET name = $1 WHERE id = $2"
assert q.compile_select("users", [], [("a", "=", "1")], [], [])[1] == ["1"]
t = kr.StateTracker(); t.set_initial_state({"a": 1.5}); t.set_field("a", 2)
assert t.get_dirty_changes() == {"a": 2}
b = kr.BatchAggregator(); assert b.add_keys_batch([1, 1, "x"]) == 2 and b.get_keys() == [1, "x"]
up, down = kr.SchemaDiffEngine().diff_table("t", {"c": {}}, {"id": "INTEGER"}, "sqlite")
assert up == ["ALTER TABLE t ADD COLUMN c TEXT;"] and down == ["ALTER TABLE t DROP COLUMN c;"]
print("smoke ok", sys.version.split()[0])
"""


def manylinux_policy(architecture):
    """The policy the wheel of `architecture` must carry and auditwheel must confirm."""
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as project:
        return tomllib.load(project)["tool"]["kestrelite"]["manylinux"][architecture]


def assert_tagged_as_auditwheel_confirms(auditwheel, wheel):
    """Returns the architecture auditwheel reads off the wheel's module, after checking that
    the wheel is named cp39-abi3 for exactly the platform tag auditwheel confirms, and that
    this tag is the policy pyproject.toml sets for that architecture: a module needing newer
    symbol versions, or a policy set too old or too new, fails."""
    shown = subprocess.run([*auditwheel, "show", str(wheel)], capture_output=True, text=True,
                           check=True).stdout
    found = re.search(r'consistent with the following platform tag: "(manylinux_\d+_\d+)_(\w+)"',
                      " ".join(shown.split()))
    assert found, shown
    policy, architecture = found.groups()
    assert policy == manylinux_policy(architecture), shown
    name = os.path.basename(str(wheel))
    assert re.fullmatch(rf"kestrelite_native-[0-9.]+-cp39-abi3-{policy}_{architecture}\.whl",
                        name), name
    return architecture
