"""The pinned dependencies install, import and do what the system needs of them."""
import importlib

import numpy as np
import pytest


@pytest.mark.parametrize("module", [
    "pandas", "numpy", "bcolz", "requests", "msgpack", "cachetools", "lz4.frame", "snappy", "Crypto.Cipher.DES",
    "Crypto.PublicKey.RSA", "sqlalchemy", "pyarrow.feather", "yaml", "jsonpickle", "six"])
def test_dependency_imports(module):
    importlib.import_module(module)


def test_pandas_is_2x_and_numpy_within_the_store_range():
    import pandas
    assert pandas.__version__.startswith("2.")
    major, minor = (int(p) for p in np.__version__.split(".")[:2])
    assert (major, minor) <= (2, 2)


def test_bcolz_ctable_and_carray_round_trip_on_disk(tmp_path):
    import bcolz
    closes = np.array([10.5, 10.7, np.nan, 11.0])
    dates = np.array([20240102, 20240103, 20240104, 20240105], dtype=np.int64)
    table = bcolz.ctable(columns=[dates, closes], names=["trade_date", "close"],
                         rootdir=str(tmp_path / "bars"), mode="w")
    table.attrs["symbol"] = "000001.SZ"
    table.flush()
    array = bcolz.carray(dates, rootdir=str(tmp_path / "dates"), mode="w")
    array.flush()

    reopened = bcolz.open(str(tmp_path / "bars"), mode="r")
    assert reopened.names == ["trade_date", "close"]
    assert reopened["trade_date"][:].tolist() == dates.tolist()
    np.testing.assert_array_equal(reopened["close"][:], closes)
    assert reopened.attrs["symbol"] == "000001.SZ"
    assert bcolz.open(str(tmp_path / "dates"), mode="r")[:].tolist() == dates.tolist()


def test_sqlalchemy_query_compiler_has_what_the_query_helpers_use():
    from sqlalchemy import Column, Integer, String
    from sqlalchemy.dialects import mysql
    from sqlalchemy.ext.declarative import declarative_base
    from sqlalchemy.orm import Query
    from sqlalchemy.sql import compiler

    Base = declarative_base()

    class Quote(Base):
        __tablename__ = "quote"
        id = Column(Integer, primary_key=True)
        code = Column(String(16))

    statement = Query(Quote).filter(Quote.code == "000001.SZ").with_labels().statement
    compiled = compiler.SQLCompiler(mysql.dialect(), statement)
    with pytest.warns(Warning):  # a no-op kept for callers, announced as deprecated
        compiled.compile()
    assert compiled.positiontup == ["code_1"] and compiled.params["code_1"] == "000001.SZ"
    assert "%s" in compiled.string
