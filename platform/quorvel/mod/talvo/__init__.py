"""Stand-in for the talvo mod's package entry: ``load_mod()`` builds the mod that attaches the run-event output."""

# The mod's settings and their defaults; a run's ``mod.talvo`` section overrides them.
__config__ = {
    "enable_kafka_sink": True,
    "collect_trade": True,
    "style": "NORMAL",
    # The engine event after which the strategy's recorded values are published.
    "daily_last_event": "AFTER_TRADING",
}


class TalvoMod(object):
    """Attaches a ``KafkaSink`` to the run unless ``enable_kafka_sink`` is False."""

    def __init__(self):
        self.sink = None

    def start_up(self, env, mod_config):
        if mod_config.get("enable_kafka_sink", True) is False:
            return
        from tvquant.events import EVENT
        from quorvel.mod.talvo.kafka_sink import KafkaSink
        self.sink = KafkaSink(env, EVENT[mod_config["daily_last_event"]], collect_trade=mod_config["collect_trade"],
                              style=mod_config["style"])
        self.sink.register_event()

    def tear_down(self, code, exception=None):
        return None


def load_mod():
    return TalvoMod()
