"""Every deliverable imports on its own, in a fresh interpreter, as a user's first import does.

The list is read from the build's list of deliverables, so a module added there is covered here too."""
import json
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
DELIVERABLES = re.findall(r"^\s*quorvel_module\(\s*([\w.]+)", (ROOT / "cmake" / "deliverables.cmake").read_text(),
                          re.MULTILINE)

# The study interface builds its data source when it loads, and with no saved login the data service's
# client refuses with its own message.
REFUSED_AT_IMPORT = {"quorvel.mod.stock.study_api": ["quorvel.utils.exception", "APIException", "账号未登录, 请先登录!"]}

IMPORT = """
import importlib, json
try:
    importlib.import_module({module!r})
except Exception as error:
    print(json.dumps([type(error).__module__, type(error).__qualname__, str(error)], ensure_ascii=False))
else:
    print(json.dumps(None))
"""


def test_the_list_of_deliverables_is_read():
    assert len(DELIVERABLES) == len(set(DELIVERABLES)) > 40
    assert "quorvel.mod.tradeapi.sdk.futures_gw_client" in DELIVERABLES


@pytest.mark.parametrize("module", DELIVERABLES)
def test_deliverable_imports_alone_in_a_fresh_interpreter(run_python, module):
    result = run_python(IMPORT.format(module=module))
    assert json.loads(result.stdout.strip().splitlines()[-1]) == REFUSED_AT_IMPORT.get(module)
