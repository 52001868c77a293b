"""Stand-in for the engine's mod loader: starts the mods that a run's configuration enables."""

import importlib

from tvquant.environment import RunConfig
from tvquant.utils.logger import system_log

__all__ = ["ModHandler"]


class ModHandler(object):
    """Loads, starts and tears down the mods of one run.

    Each entry of the configuration's ``mod`` section whose ``enabled`` is true
    names a mod; its ``lib`` entry is the dotted path of a module whose
    ``load_mod()`` builds the mod. The module's ``__config__`` mapping, when it has
    one, gives the defaults of the mod's configuration. Mods start in ascending
    ``priority`` (100 when not given) and are torn down in the reverse order.
    """

    DEFAULT_PRIORITY = 100

    def __init__(self):
        self._env = None
        self._mods = []

    def set_env(self, env):
        """Build the mods that ``env``'s configuration enables."""
        self._env = env
        entries = []
        for name, mod_config in getattr(env.config, "mod", {}).items():
            if not mod_config.get("enabled", False):
                continue
            lib = mod_config.get("lib")
            if not lib:
                system_log.warn("mod {} has no lib; not loaded".format(name))
                continue
            entries.append((mod_config.get("priority", self.DEFAULT_PRIORITY), name, mod_config, lib))
        entries.sort(key=lambda entry: entry[0])
        self._mods = []
        for _, name, mod_config, lib in entries:
            module = importlib.import_module(lib)
            settings = RunConfig(getattr(module, "__config__", {}))
            settings.update(mod_config)
            self._mods.append((name, settings, module.load_mod()))

    @property
    def mod_names(self):
        return [name for name, _, _ in self._mods]

    def start_up(self):
        for _, mod_config, mod in self._mods:
            mod.start_up(self._env, mod_config)

    def tear_down(self, code, exception=None):
        """Tear the mods down in reverse order; returns the first result that is not None."""
        result = None
        for _, _, mod in reversed(self._mods):
            value = mod.tear_down(code, exception)
            if result is None and value is not None:
                result = value
        return result
