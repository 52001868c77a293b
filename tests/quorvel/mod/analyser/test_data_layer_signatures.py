"""The measure factory and the analyser import the study interface, so they are walked here, with the sample
store installed, rather than in the fresh interpreter that walks the other deliverables."""
import importlib

import pytest

from support.deliverables import NEED_THE_DATA_SOURCE


@pytest.mark.parametrize("name", [n for n in NEED_THE_DATA_SOURCE if n != "quorvel.mod.stock.study_api"])
def test_every_public_callable_shows_what_it_accepts(analyser, name):
    from support.signature_walk import check_module
    count, faults = check_module(importlib.import_module(name))
    assert faults == []
    assert count > 0
