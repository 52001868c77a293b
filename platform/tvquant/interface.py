"""Stand-in for the engine's interfaces: mods, front-end order validators and price boards."""

import abc

__all__ = ["AbstractMod", "AbstractFrontendValidator", "AbstractPriceBoard"]


class AbstractMod(abc.ABC):
    """A mod: started when a run begins, torn down when it ends."""

    @abc.abstractmethod
    def start_up(self, env, mod_config):
        raise NotImplementedError

    @abc.abstractmethod
    def tear_down(self, code, exception=None):
        raise NotImplementedError


class AbstractFrontendValidator(abc.ABC):
    """Decides whether a new order may be submitted and whether an order may be cancelled."""

    @abc.abstractmethod
    def can_submit_order(self, account, order):
        raise NotImplementedError

    @abc.abstractmethod
    def can_cancel_order(self, account, order):
        raise NotImplementedError


class AbstractPriceBoard(abc.ABC):
    """Answers the current prices of an instrument."""

    @abc.abstractmethod
    def get_last_price(self, order_book_id):
        raise NotImplementedError

    @abc.abstractmethod
    def get_limit_up(self, order_book_id):
        raise NotImplementedError

    @abc.abstractmethod
    def get_limit_down(self, order_book_id):
        raise NotImplementedError
