"""Every deliverable imports on its own, in a fresh interpreter, as a user's first import does.

The list is read from the build's list of deliverables, so a module added there is covered here too."""
import json

import pytest

from support.deliverables import DELIVERABLES, NEED_THE_DATA_SOURCE, SIGNED_OUT_REFUSAL

# Those that build the data source when they load meet the data service's refusal, signed out.
REFUSED_AT_IMPORT = {module: SIGNED_OUT_REFUSAL for module in NEED_THE_DATA_SOURCE}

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
    assert set(NEED_THE_DATA_SOURCE) <= set(DELIVERABLES)


@pytest.mark.parametrize("module", DELIVERABLES)
def test_deliverable_imports_alone_in_a_fresh_interpreter(run_python, module):
    result = run_python(IMPORT.format(module=module))
    assert json.loads(result.stdout.strip().splitlines()[-1]) == REFUSED_AT_IMPORT.get(module)
