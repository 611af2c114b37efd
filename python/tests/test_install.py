"""The offline install the README shows, and the examples run from it.

pip installs the package into a virtual environment that sees the system's
packages (Debian's setuptools, wheel and numpy); the examples then run from a
folder outside this tree, so they import the installed copy.
"""

import csv
import shutil
import subprocess
import sys

import pytest

from conftest import PACKAGE_DIR, ROOT, child_env


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    work = tmp_path_factory.mktemp("install")
    # A copy, so that the build leaves nothing in the source tree.
    source = work / "src"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    venv = work / "venv"
    made = subprocess.run(
        [sys.executable, "-m", "venv", "--system-site-packages", str(venv)], capture_output=True, text=True
    )
    assert made.returncode == 0, f"python3 -m venv failed (Debian: apt-get install python3-venv): {made.stderr}"
    pip = subprocess.run(
        [str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index", str(source)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert pip.returncode == 0, pip.stdout + pip.stderr
    return venv / "bin" / "python", work


def run_installed(python, cwd, *args):
    # No PYTHONPATH: what runs is the installed package.
    env = child_env(PYTHONPATH=None)
    return subprocess.run([str(python), *args], capture_output=True, text=True, timeout=60, cwd=cwd, env=env)


def test_pip_install_then_the_examples_work(installed, host):
    python, work = installed
    where = run_installed(python, work, "-c", "import kestrolib; print(kestrolib.__file__)")
    assert where.returncode == 0, where.stderr
    assert "site-packages" in where.stdout

    args = host.client_args()
    common = ["--command-port", str(args["command_port"]), "--data-port", str(args["data_port"])]
    common += ["--group", args["group"]]
    stream = run_installed(python, work, str(ROOT / "examples" / "python" / "stream.py"), *common, "--frames", "3")
    assert stream.returncode == 0, stream.stderr
    assert stream.stdout.startswith("KestroHost 1.0.0.0 at 127.0.0.1, protocol 3.1.0.0")
    assert "RigidBody1" in stream.stdout and "XYZs" in stream.stdout

    out = work / "take.csv"
    record = run_installed(
        python, work, str(ROOT / "examples" / "python" / "record_csv.py"), *common, "--frames", "10", "--out", str(out)
    )
    assert record.returncode == 0, record.stderr
    rows = list(csv.reader(out.open()))
    assert rows[0] == "frame,timestamp,id,x,y,z,qx,qy,qz,qw,mean_error".split(",")
    assert len(rows) == 1 + 10 * 5
    assert sorted({int(r[2]) for r in rows[1:]}) == [1, 2, 3, 4, 5]
    frames = [int(r[0]) for r in rows[1::5]]
    assert frames == sorted(frames) and len(set(frames)) == 10
