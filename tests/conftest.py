import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
STAGE = ROOT / "build" / "stage"
# The staged build holds the modules and the stand-ins; the stand-in sources
# come after it so a stand-in test can run before anything is built.
sys.path[:0] = [str(STAGE), str(ROOT / "platform")]


# ---- subprocesses -------------------------------------------------------------

@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter that sees the staged package.

    HOME points to a temporary folder unless `env` overrides it; returns the
    completed process (stdout, stderr, returncode)."""
    def run(code, env=None, check=True):
        full_env = dict(os.environ)
        full_env["PYTHONPATH"] = os.pathsep.join([str(STAGE), str(ROOT / "platform")])
        full_env["HOME"] = str(tmp_path)
        full_env.update(env or {})
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env,
                                timeout=120)
        if check and result.returncode != 0:
            raise AssertionError(f"subprocess failed:\n{result.stderr}")
        return result
    return run
