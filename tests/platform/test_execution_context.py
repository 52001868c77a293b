import pytest

from tvquant.const import EXECUTION_PHASE
from tvquant.execution_context import ExecutionContext
from tvquant.utils.exception import is_user_exc


def test_phase_is_global_outside_any_context():
    assert ExecutionContext.phase() == EXECUTION_PHASE.GLOBAL


def test_context_sets_the_phase_and_nested_contexts_restore_it():
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        assert ExecutionContext.phase() == EXECUTION_PHASE.ON_INIT
        with ExecutionContext(EXECUTION_PHASE.BEFORE_TRADING):
            assert ExecutionContext.phase() == EXECUTION_PHASE.BEFORE_TRADING
        assert ExecutionContext.phase() == EXECUTION_PHASE.ON_INIT
    assert ExecutionContext.phase() == EXECUTION_PHASE.GLOBAL


def test_phase_is_restored_when_the_block_raises():
    with pytest.raises(KeyError):
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            raise KeyError("x")
    assert ExecutionContext.phase() == EXECUTION_PHASE.GLOBAL


@ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_INIT, EXECUTION_PHASE.BEFORE_TRADING)
def set_something(value):
    """Guarded."""
    return value * 2


@pytest.mark.parametrize("phase", [EXECUTION_PHASE.ON_INIT, EXECUTION_PHASE.BEFORE_TRADING])
def test_enforce_phase_lets_calls_through_in_allowed_phases(phase):
    with ExecutionContext(phase):
        assert set_something(21) == 42


@pytest.mark.parametrize("phase", [EXECUTION_PHASE.GLOBAL, EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.AFTER_TRADING])
def test_enforce_phase_refuses_other_phases_with_a_user_error(phase):
    with ExecutionContext(phase):
        with pytest.raises(RuntimeError) as info:
            set_something(1)
    assert is_user_exc(info.value)
    assert "set_something" in str(info.value)


def test_enforced_function_keeps_its_name_and_documentation():
    assert set_something.__name__ == "set_something" and set_something.__doc__ == "Guarded."
