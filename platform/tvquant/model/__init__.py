"""Stand-in for the engine's model package: position and account bases and models, holdings, instruments, bar map."""

from tvquant.model.base_position import BasePosition
from tvquant.model.base_account import BaseAccount
from tvquant.model.derivative_account import FutureAccount, OptionAccount
from tvquant.model.positions import Positions
from tvquant.model.instrument import Instrument
from tvquant.model.bar import BarMap

__all__ = ["BasePosition", "BaseAccount", "FutureAccount", "OptionAccount", "Positions", "Instrument", "BarMap"]
