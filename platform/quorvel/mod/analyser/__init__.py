"""Stand-in for the analyser mod's package entry: the engine's mod loader builds the mod with ``load_mod()``."""

# The analyser's settings and their defaults; a run's ``mod.analyser`` section overrides them.
__config__ = {
    "record": True,
    "plot": False,
    "output_file": None,
    "plot_save_file": None,
    "report_save_path": None,
}


def load_mod():
    from .mod import AnalyserMod
    return AnalyserMod()
