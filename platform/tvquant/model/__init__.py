"""Stand-in for the engine's model package: position and account bases, the options account, positions container, instrument and bar map."""

from tvquant.model.base_position import BasePosition
from tvquant.model.base_account import BaseAccount
from tvquant.model.option_account import OptionAccount
from tvquant.model.positions import Positions
from tvquant.model.instrument import Instrument
from tvquant.model.bar import BarMap

__all__ = ["BasePosition", "BaseAccount", "OptionAccount", "Positions", "Instrument", "BarMap"]
