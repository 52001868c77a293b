import pytest

from quorvel.utils import exception as exc_mod
from quorvel.utils.exception import APIException, OrderException, TradeException, TVException

ALL = [TVException, APIException, TradeException, OrderException]


def test_class_tree_in_definition_order():
    assert [name for name in vars(exc_mod) if name in {c.__name__ for c in ALL}] == [
        "TVException", "APIException", "TradeException", "OrderException"]
    assert TVException.__bases__ == (Exception,)
    assert APIException.__bases__ == (TVException,)
    assert TradeException.__bases__ == (TVException,)
    assert OrderException.__bases__ == (TradeException,)
    assert not issubclass(APIException, TradeException)
    for cls in ALL:
        assert cls.__module__ == "quorvel.utils.exception"


@pytest.mark.parametrize("cls, doc", [
    (TVException, None), (APIException, None), (TradeException, "交易API通用异常"), (OrderException, None)])
def test_documentation_texts(cls, doc):
    assert cls.__doc__ == doc


@pytest.mark.parametrize("cls", ALL)
@pytest.mark.parametrize("value, text", [("下单失败", "下单失败"), (None, "None"), (404, "404"), ({"code": 1}, "{'code': 1}")])
def test_positional_value_is_text_and_error(cls, value, text):
    error = cls(value)
    assert error.error is value
    assert str(error) == text
    assert error.args == (value,)


@pytest.mark.parametrize("cls", ALL)
def test_keyword_construction_keeps_error_but_empty_text(cls):
    error = cls(error="refused")
    assert error.error == "refused"
    assert error.args == ()
    assert str(error) == ""


@pytest.mark.parametrize("cls", ALL)
@pytest.mark.parametrize("args", [(), ("a", "b")])
def test_wrong_argument_count_is_type_error(cls, args):
    with pytest.raises(TypeError):
        cls(*args)



class PythonRoot(Exception):
    """The root's constructor as a Python class body writes it."""
    def __init__(self, error):
        self.error = error


PythonRoot.__init__.__qualname__ = "TVException.__init__"


@pytest.mark.parametrize("cls", ALL)
@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), ((), {"error": 1, "code": 2}),
                                          (("a",), {"error": "b"}), ((), {"message": "a"})])
def test_arguments_that_do_not_fit_fail_with_the_hosts_text(cls, args, kwargs):
    with pytest.raises(TypeError) as expected:
        PythonRoot(*args, **kwargs)
    with pytest.raises(TypeError) as raised:
        cls(*args, **kwargs)
    assert str(raised.value) == str(expected.value)

def test_catching_follows_the_tree():
    with pytest.raises(TradeException) as caught:
        raise OrderException("价格错误")
    assert isinstance(caught.value, (TVException, Exception))
    assert caught.value.error == "价格错误"
    with pytest.raises(TVException):
        raise APIException("未登录")
    with pytest.raises(APIException):
        try:
            raise APIException("x")
        except TradeException:  # must not catch it
            pytest.fail("APIException caught as TradeException")


def test_instances_have_only_error_of_their_own():
    error = TradeException("x")
    assert vars(error) == {"error": "x"}
    assert "__str__" not in vars(TVException) and "__repr__" not in vars(TVException)
