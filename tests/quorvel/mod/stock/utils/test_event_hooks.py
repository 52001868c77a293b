"""quorvel.mod.stock.utils.event_hooks: functions registered as static attributes of the registry class."""
import pytest

from quorvel.mod.stock.utils.event_hooks import EventHooks


@pytest.fixture
def hooks():
    """A registry of its own, so registrations do not outlive the test."""
    class Hooks(EventHooks):
        pass
    return Hooks


def test_class_surface():
    assert EventHooks.__bases__ == (object,) and EventHooks.__doc__ is None
    assert [n for n in vars(EventHooks) if not n.startswith("__")] == ["register"]
    assert isinstance(vars(EventHooks)["register"], classmethod)


@pytest.mark.parametrize("register", [
    lambda cls: cls.register(), lambda cls: cls.register(None), lambda cls: cls.register(""),
    lambda cls: cls.register(name=None), lambda cls: cls.register(0)])
def test_false_name_uses_the_functions_own(hooks, register):
    def on_bar(bar):
        return bar
    decorator = register(hooks)
    assert decorator.__name__ == "_wrapper"
    assert decorator(on_bar) is on_bar
    assert isinstance(vars(hooks)["on_bar"], staticmethod)
    assert hooks.on_bar is on_bar and hooks().on_bar is on_bar


def test_registered_function_gets_exactly_the_call_arguments(hooks):
    @hooks.register("handler")
    def anything(*args, **kwargs):
        return args, kwargs
    assert hooks.handler(1, k=2) == ((1,), {"k": 2})
    assert hooks().handler(3) == ((3,), {})
    assert anything(4) == ((4,), {})


def test_later_registration_replaces_the_earlier(hooks):
    hooks.register("h")(lambda: 1)
    hooks.register("h")(lambda: 2)
    assert hooks.h() == 2


def test_each_register_call_makes_a_new_decorator(hooks):
    assert hooks.register() is not hooks.register()


def test_registering_through_a_subclass_or_instance_stays_there(hooks):
    def one():
        return 1
    hooks().register()(one)
    assert "one" in vars(hooks) and "one" not in vars(EventHooks)


def test_registering_on_the_base_class():
    def base_hook_for_test():
        return "base"
    try:
        assert EventHooks.register()(base_hook_for_test) is base_hook_for_test
        assert EventHooks.base_hook_for_test() == "base"
    finally:
        del EventHooks.base_hook_for_test


def test_bad_names_register_nothing(hooks):
    with pytest.raises(TypeError):
        hooks.register(5)(lambda: 1)
    with pytest.raises(AttributeError):
        hooks.register()(object())
    assert [n for n in vars(hooks) if not n.startswith("__")] == []


def test_decorator_takes_exactly_one_argument(hooks):
    with pytest.raises(TypeError):
        hooks.register()()
    with pytest.raises(TypeError):
        hooks.register()(len, len)
