"""Debian's python3 has Debian's Python packages (python3-websockets, python3-pil); the
python3 first on PATH may be another one without them."""
import importlib.util
import os
import sys

DEBIAN_PYTHON = "/usr/bin/python3"


def need(modules, missing):
    """Runs this script again under Debian's python3 when one of the modules cannot be
    imported here; where that does not help, fails with the words given."""
    if all(importlib.util.find_spec(module) is not None for module in modules):
        return
    if os.path.exists(DEBIAN_PYTHON) and \
            os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, "-B", *sys.argv])
    print(f"FAIL: {missing}")
    sys.exit(1)
