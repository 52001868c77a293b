"""The analyser over the demo's sample store (the `sample_data` fixture): its benchmark index and calendar are
read through the study interface as the analyser's measure object reads them."""
import pytest


@pytest.fixture
def analyser(sample_data):
    """The analyser module, imported with the sample store installed."""
    from quorvel.mod.analyser import mod
    return mod
