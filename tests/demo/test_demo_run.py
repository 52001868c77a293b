"""demo/main.py as `make demo` runs it: its own summary gives the benchmark figures the result gives, each named."""
import os
import pathlib
import re
import subprocess
import sys

import pandas as pd
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def demo_output(tmp_path_factory):
    scratch = tmp_path_factory.mktemp("demo")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "build" / "stage"), TMPDIR=str(scratch))
    done = subprocess.run([sys.executable, str(ROOT / "demo" / "main.py")], capture_output=True, text=True, env=env,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def percent(text):
    return float(text.rstrip("%")) / 100


def test_the_benchmark_line_gives_the_results_index_return_and_names_the_account(demo_output):
    line = re.search(r"^benchmark (\S+) ([-+][\d.]+%) \(the result's benchmark_total_returns\); "
                     r"its account of whole units ([-+][\d.]+%) \(benchmark acct\)$", demo_output, re.M)
    assert line, demo_output
    code, index_return, account_return = line.group(1), percent(line.group(2)), percent(line.group(3))
    summary = dict(re.findall(r"^  (\w+) +(-?[\d.,]+)$", demo_output, re.M))
    assert f"benchmark {code}):" in demo_output
    assert index_return == pytest.approx(float(summary["benchmark_total_returns"]), abs=1e-4)
    # The account's figure is the daily table's last benchmark value over the starting cash.
    csv = re.search(r"daily table: (\S+)$", demo_output, re.M).group(1)
    daily = pd.read_csv(csv, index_col=0)
    assert account_return == pytest.approx(daily["benchmark_value"].iloc[-1] / 1000000 - 1, abs=1e-4)
