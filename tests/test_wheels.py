"""The two distributions: the system's wheel holds the system's modules only, the stand-ins wheel the platform
stand-ins, no file belongs to both, and the two installed into a new virtual environment import and run.

Both wheels are built from this tree as `pip wheel` builds them, without build isolation, so the check runs
offline with the tools the project's environment already holds. The new environment gets the project's
dependencies through a path file naming this interpreter's site folders (nothing is fetched), so only the two
wheels are installed into it."""
import fcntl
import os
import pathlib
import site
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
PLATFORM = ROOT / "platform"
EXTENSION = ".cpython-{0}{1}-".format(*sys.version_info[:2])

# One worker builds the wheels once for every test here.
pytestmark = [pytest.mark.slow, pytest.mark.xdist_group("wheels")]


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=1200, **kwargs)
    assert result.returncode == 0, f"{command} failed:\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
    return result


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheels")
    # The system's wheel is built in its own build folder (pyproject.toml), kept between runs so that only what
    # changed is compiled again; two runs in one tree take turns on it. Where `make build` has configured its
    # tree, with this environment's tools as here, the wheel is built in that tree instead: the same sources,
    # compiler flags and install rules, already compiled, so the check costs seconds instead of a second full
    # compile. A user's `pip wheel .` (isolated, other tools) keeps to the wheel's own folder.
    env = dict(os.environ)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
    (ROOT / "build").mkdir(exist_ok=True)
    dev_tree = ["-C", "build-dir=build/dev"] if (ROOT / "build" / "dev" / "build.ninja").is_file() else []
    with open(ROOT / "build" / "wheel.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for source, settings in ((ROOT, dev_tree), (PLATFORM, [])):
            run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--no-index", "-q",
                 *settings, "-w", str(out), str(source)], env=env)
    system, = out.glob("quorvel-*.whl")
    standins, = out.glob("quorvel_platform_standins-*.whl")
    return system, standins


def payload(wheel):
    """The files a wheel installs, without its own metadata."""
    with zipfile.ZipFile(wheel) as archive:
        return {name for name in archive.namelist() if not name.split("/", 1)[0].endswith(".dist-info")}


def deliverables():
    text = (ROOT / "cmake" / "deliverables.cmake").read_text()
    return [line.split("(", 1)[1].split()[0].rstrip(")") for line in text.splitlines()
            if line.strip().startswith("quorvel_module(")]


def test_the_system_wheel_holds_the_deliverables_and_their_package_markers_only(wheels):
    system = payload(wheels[0])
    modules = {name for name in system if name.endswith(".so")}
    assert {name.split(EXTENSION)[0].replace("/", ".") for name in modules} == set(deliverables())
    python = system - modules
    assert python and all(name.endswith("/__init__.py") for name in python)
    for marker in python:
        source = PLATFORM / marker
        assert source.is_file() and source.stat().st_size == 0, marker
        package = marker[: -len("/__init__.py")]
        assert any(module.startswith(package + "/") for module in modules), marker
    assert not any(name.startswith("tvquant/") for name in system)
    assert "quorvel/__init__.py" not in system  # the package's version text is outside the system
    assert not any("_qv_probe" in name for name in system)


def test_every_stand_in_is_in_exactly_one_wheel_and_the_engine_only_in_the_stand_ins(wheels):
    system, standins = (payload(wheel) for wheel in wheels)
    assert not system & standins
    ours = {str(path.relative_to(PLATFORM)) for path in PLATFORM.rglob("*.py") if "__pycache__" not in path.parts}
    assert (system | standins) - {name for name in system if name.endswith(".so")} == ours
    assert "tvquant/testing.py" in standins and "quorvel/__init__.py" in standins


def new_venv(path):
    """A new virtual environment with its own pip; the project's dependencies are reachable behind its own site
    folder through a path file, so installing the wheels fetches nothing."""
    run([sys.executable, "-m", "venv", str(path)])
    python = path / "bin" / "python"
    own_site = run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"]).stdout.strip()
    (pathlib.Path(own_site) / "project_dependencies.pth").write_text("\n".join(site.getsitepackages()) + "\n")
    return python, own_site


def install(python, *wheels):
    run([str(python), "-m", "pip", "install", "--no-deps", "--no-index", "-q", *map(str, wheels)])


def fresh(python, code, home):
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "PYTHONHOME")}
    env["HOME"] = str(home)
    return subprocess.run([str(python), "-c", code], capture_output=True, text=True, timeout=300, env=env,
                          cwd=str(home))


def test_both_wheels_installed_in_a_new_venv_import_and_run(wheels, tmp_path):
    python, own_site = new_venv(tmp_path / "venv")
    install(python, *wheels)
    result = fresh(python, """
import quorvel, tvquant
import quorvel.mod.tradeapi.sdk.futures_gw_client as gw
from quorvel.mod.stock.order import cal_style
print(quorvel.__file__); print(tvquant.__file__); print(gw.__file__)
print(cal_style(10.5, None).get_limit_price())
""", tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert all(line.startswith(own_site) for line in lines[:3]), lines
    assert lines[3] == "10.5"
    assert run([str(python), "-m", "pip", "check"]).stdout.strip() == "No broken requirements found."


def test_the_system_wheel_alone_brings_no_engine(wheels, tmp_path):
    python, own_site = new_venv(tmp_path / "venv")
    install(python, wheels[0])
    result = fresh(python, "import quorvel.mod.stock.utils.const", tmp_path)
    assert "ModuleNotFoundError: No module named 'tvquant'" in result.stderr
    assert fresh(python, "import tvquant", tmp_path).returncode != 0
