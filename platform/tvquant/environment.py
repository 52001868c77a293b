"""Stand-in for the engine's run environment: the configuration, the run's services and the model registry."""

import datetime

from tvquant.const import RUN_TYPE
from tvquant.events import EVENT, Event, EventBus

__all__ = ["RunConfig", "make_config", "Environment"]


class RunConfig(dict):
    """A configuration mapping whose entries also read and write as attributes.

    Nested mappings become ``RunConfig`` too, so ``config.base.frequency`` and
    ``config.base.accounts.get("STOCK")`` both work. A missing entry read as an
    attribute raises ``AttributeError``.
    """

    def __init__(self, *args, **kwargs):
        super(RunConfig, self).__init__()
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def __setitem__(self, key, value):
        if isinstance(value, dict) and not isinstance(value, RunConfig):
            value = RunConfig(value)
        super(RunConfig, self).__setitem__(key, value)

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name)

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name)


def _to_datetime(value):
    if value is None or isinstance(value, datetime.datetime):
        return value
    if isinstance(value, datetime.date):
        return datetime.datetime(value.year, value.month, value.day)
    import pandas as pd
    return pd.Timestamp(value).to_pydatetime()


def make_config(frequency="1d", run_type=RUN_TYPE.BACKTEST, start_date=None, end_date=None,
                accounts=None, benchmark=None, current_dt=None, extra=None, mod=None, **base):
    """A run configuration with the sections ``base``, ``extra`` and ``mod``.

    Dates given as texts or dates become date-times. ``accounts`` maps account-type
    names to starting cash (one stock account of 1,000,000 by default). Further
    keywords become entries of ``base``; ``extra`` and ``mod`` are merged over
    their defaults.
    """
    base_section = {
        "start_date": _to_datetime(start_date),
        "end_date": _to_datetime(end_date),
        "frequency": frequency,
        "run_type": run_type,
        "current_dt": _to_datetime(current_dt),
        "accounts": dict(accounts) if accounts is not None else {"STOCK": 1000000},
        "benchmark": benchmark,
        "resume_mode": False,
        "trading_calendar": [],
    }
    base_section.update(base)
    extra_section = {"dividend_reinvestment": False, "enable_profiler": False}
    extra_section.update(extra or {})
    return RunConfig(base=base_section, extra=extra_section, mod=dict(mod or {}))


class Environment(object):
    """The environment of the current run.

    Building one makes it the current run's: ``get_instance()`` and the class
    attribute ``_env`` return it until ``del_instance()`` drops it, after which
    ``_env`` is None. The engine's mods (or a test) set the services: data proxy,
    data source, broker, price board, portfolio and bar map.
    """

    _env = None

    def __init__(self, config):
        Environment._env = self
        self.config = config if isinstance(config, RunConfig) else RunConfig(config)
        self.data_proxy = None
        self.data_source = None
        self.broker = None
        self.price_board = None
        self.portfolio = None
        self.event_bus = EventBus()
        self.calendar_dt = None
        self.trading_dt = None
        self.bar_dict = None
        self.record_dict = {}
        self.plot_store = None
        self.profile_deco = None
        self.universe = []
        self._position_models = {}
        self._account_models = {}
        self._frontend_validators = []

    @classmethod
    def get_instance(cls):
        """The current run's environment (None when no run is set up)."""
        return Environment._env

    @classmethod
    def del_instance(cls):
        """Drop the current run's environment."""
        Environment._env = None

    def get_plot_store(self):
        """The run's plot store (None when the run keeps none)."""
        return self.plot_store

    def set_bar_dict(self, bar_dict):
        self.bar_dict = bar_dict

    def get_universe(self):
        """The codes the run is subscribed to, in subscription order (a copy)."""
        return list(self.universe)

    def get_instrument(self, order_book_id):
        """The instrument record of ``order_book_id``, from the data proxy (None when unknown)."""
        return self.data_proxy.instruments(order_book_id)

    def get_account_type(self, order_book_id):
        """The name of the account type that trades ``order_book_id``: "STOCK", "FUTURE" or "OPTION"."""
        from quorvel.mod.stock.model import INST_TYPE_IN_FUTURE_ACCOUNT, INST_TYPE_IN_OPTION_ACCOUNT
        enum_type = getattr(self.get_instrument(order_book_id), "enum_type", None)
        if enum_type in INST_TYPE_IN_FUTURE_ACCOUNT:
            return "FUTURE"
        if enum_type in INST_TYPE_IN_OPTION_ACCOUNT:
            return "OPTION"
        return "STOCK"

    @staticmethod
    def _type_key(account_type):
        return getattr(account_type, "name", account_type)

    def set_position_model(self, account_type, position_cls):
        self._position_models[self._type_key(account_type)] = position_cls

    def get_position_model(self, account_type):
        """The position class registered for an account type (a name or a member)."""
        return self._position_models[self._type_key(account_type)]

    def set_account_model(self, account_type, account_cls):
        self._account_models[self._type_key(account_type)] = account_cls

    def get_account_model(self, account_type):
        """The account class registered for an account type (a name or a member)."""
        return self._account_models[self._type_key(account_type)]

    def add_frontend_validator(self, validator):
        self._frontend_validators.append(validator)

    def _account_of(self, order):
        if self.portfolio is None:
            return None
        return self.portfolio.accounts.get(self.get_account_type(order.order_book_id))

    def can_submit_order(self, order):
        """Ask the front-end validators in turn; the first refusal decides."""
        account = self._account_of(order)
        return all(v.can_submit_order(account, order) for v in self._frontend_validators)

    def submit_order(self, order):
        """Submit a new order: validators first, then the pending-new event, then the broker.

        Returns the order, or None when a validator refused it.
        """
        if not self.can_submit_order(order):
            return None
        self.event_bus.publish_event(Event(EVENT.ORDER_CREATION_PASS, account=self._account_of(order), order=order))
        self.event_bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, account=self._account_of(order), order=order))
        self.broker.submit_order(order)
        return order
