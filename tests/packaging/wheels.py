"""What the wheel checks share: the policy pyproject.toml sets for an architecture, the
architecture of the module inside a wheel, and auditwheel's verdict on it."""

import os
import re
import struct
import subprocess
import zipfile

try:
    import tomllib
except ModuleNotFoundError:  # before 3.11
    import tomli as tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODULE = "_kestrelite_rs.abi3.so"
# ELF e_machine values, at offset 18 of the header.
ARCHITECTURES = {62: "x86_64", 183: "aarch64"}


def manylinux_policy(architecture):
    """The policy the wheel of `architecture` must carry and auditwheel must confirm."""
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as project:
        return tomllib.load(project)["tool"]["kestrelite"]["manylinux"][architecture]


def module_architecture(wheel):
    """The architecture the wheel's module was compiled for (64-bit little-endian ELF)."""
    with zipfile.ZipFile(wheel) as archive:
        header = archive.read(MODULE)[:20]
    assert header[:6] == b"\x7fELF\x02\x01", header
    return ARCHITECTURES[struct.unpack_from("<H", header, 18)[0]]


def auditwheel_tag(auditwheel, wheel):
    """The platform tag auditwheel finds the wheel consistent with."""
    shown = subprocess.run([*auditwheel, "show", str(wheel)], capture_output=True, text=True,
                           check=True).stdout
    found = re.search(r'consistent with the following platform tag: "([^"]+)"',
                      " ".join(shown.split()))
    assert found, shown
    return found.group(1)


def assert_tagged_as_auditwheel_confirms(auditwheel, wheel):
    """The wheel is named cp39-abi3 for its module's architecture at that architecture's
    policy, and auditwheel confirms exactly that policy: a module needing newer symbol
    versions, or a policy set too old or too new, fails."""
    architecture = module_architecture(wheel)
    expected = f"{manylinux_policy(architecture)}_{architecture}"
    assert auditwheel_tag(auditwheel, wheel) == expected
    name = os.path.basename(str(wheel))
    assert re.fullmatch(rf"kestrelite_native-[0-9.]+-cp39-abi3-{expected}\.whl", name), name
