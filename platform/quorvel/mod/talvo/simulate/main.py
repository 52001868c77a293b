"""Stand-in for the package's run launcher: `run(config, source_code=...)` is one engine run for one time.

The strategy is compiled from its source: its module-level `init(context)`, `before_trading(context)`,
`handle_bar(context, bar_dict)` and `after_trading(context)` are the handlers (each optional). The run:
1. builds the environment from `config` and starts its mods (the system mod, the live mod when enabled);
2. in resume mode, restores the portfolio and the broker state from the run's persistence (keys "portfolio"
   and "broker"), when the mods gave the environment one;
3. runs `init` unless resumed, or when `extra.force_run_init_when_pt_resume` is true;
4. publishes, in order, the events that the paper event source yields for `base.current_dt`;
5. on a normal exit with `base.persist` and the mode "on_normal_exit", persists the portfolio and the broker
   state; a run that fails persists nothing.
The environment is dropped at the end, whatever happened."""

import contextlib
import time

from tvquant.backtest import StrategyContext
from tvquant.const import EXECUTION_PHASE, EXIT_CODE
from tvquant.environment import Environment, RunConfig
from tvquant.events import EVENT, Event
from tvquant.execution_context import ExecutionContext
from tvquant.mod import ModHandler

__all__ = ["run", "compile_strategy", "StrategyContext", "on_phase"]

# Called, when set, with the name and the seconds of each phase of a run: "restore" (environment, mods and the
# persisted state), "events" (init and the events) and "persist"; for measurements.
on_phase = None

_PHASES = {
    "init": EXECUTION_PHASE.ON_INIT,
    "before_trading": EXECUTION_PHASE.BEFORE_TRADING,
    "handle_bar": EXECUTION_PHASE.ON_BAR,
    "after_trading": EXECUTION_PHASE.AFTER_TRADING,
}


def compile_strategy(source_code, name="<strategy>"):
    """The strategy's namespace: ``source_code`` compiled and run as a module of its own."""
    namespace = {"__name__": "strategy"}
    exec(compile(source_code or "", name, "exec"), namespace)
    return namespace


def _handler(namespace, name, context, with_bars=False):
    function = namespace.get(name)
    if not callable(function):
        return None

    def handle(event):
        with ExecutionContext(_PHASES[name]):
            if with_bars:
                function(context, event.bar_dict)
            else:
                function(context)
    return handle


def _restore(env, persist):
    portfolio_state = persist.load("portfolio")
    if portfolio_state is not None:
        env.portfolio.set_state(portfolio_state)
    broker_state = persist.load("broker")
    if broker_state is not None and hasattr(env.broker, "set_state_conf"):
        env.broker.set_state_conf(broker_state)


def _persist(env, persist):
    env.broker.before_persist()
    portfolio_state = env.portfolio.get_state()
    broker_state = env.broker.get_state()
    persist.store("portfolio", portfolio_state)
    persist.store("broker", broker_state)


def _publish(env, event):
    """One event of the schedule, with the engine's companions around it."""
    publish = env.event_bus.publish_event
    env.calendar_dt = event.calendar_dt
    env.trading_dt = event.trading_dt
    kind = event.event_type
    if kind == EVENT.BEFORE_TRADING:
        publish(Event(EVENT.PRE_BEFORE_TRADING, calendar_dt=event.calendar_dt, trading_dt=event.trading_dt))
        publish(event)
        publish(Event(EVENT.POST_BEFORE_TRADING, calendar_dt=event.calendar_dt, trading_dt=event.trading_dt))
    elif kind == EVENT.BAR:
        event.bar_dict = env.bar_dict
        publish(Event(EVENT.PRE_BAR, bar_dict=env.bar_dict, calendar_dt=event.calendar_dt,
                      trading_dt=event.trading_dt))
        publish(event)
    elif kind == EVENT.SETTLEMENT:
        publish(event)
        publish(Event(EVENT.POST_SETTLEMENT, calendar_dt=event.calendar_dt, trading_dt=event.trading_dt))
    else:
        publish(event)


@contextlib.contextmanager
def _phase(name):
    started = time.perf_counter()
    yield
    if on_phase is not None:
        on_phase(name, time.perf_counter() - started)


def run(config, source_code=None):
    """One engine run of ``source_code`` for ``config.base.current_dt``; see the module text."""
    from quorvel.mod.stock_paper.paper_event_feed import SimulateEventSource
    config = config if isinstance(config, RunConfig) else RunConfig(config)
    namespace = compile_strategy(source_code)
    base = config.base
    env = Environment(config)
    try:
        with _phase("restore"):
            mods = ModHandler()
            mods.set_env(env)
            mods.start_up()
            persist = getattr(env, "persist_provider", None)
            resumed = bool(base.get("resume_mode"))
            if resumed and persist is not None:
                _restore(env, persist)

        context = StrategyContext(env)
        bus = env.event_bus
        for name, event_type, with_bars in (("before_trading", EVENT.BEFORE_TRADING, False),
                                            ("handle_bar", EVENT.BAR, True),
                                            ("after_trading", EVENT.AFTER_TRADING, False)):
            handle = _handler(namespace, name, context, with_bars)
            if handle is not None:
                bus.add_listener(event_type, handle)
        # After the strategy, so that a bar's own orders fill at its close.
        env.broker.register_event()
        with _phase("events"):
            if not resumed or config.extra.get("force_run_init_when_pt_resume"):
                init = _handler(namespace, "init", context)
                if init is not None:
                    init(None)
            source = SimulateEventSource(env)
            for event in source.events(base.start_date, base.end_date, base.frequency):
                _publish(env, event)

        if base.get("persist") and base.get("persist_mode") == "on_normal_exit" and persist is not None:
            with _phase("persist"):
                _persist(env, persist)
        mods.tear_down(EXIT_CODE.EXIT_SUCCESS)
    finally:
        Environment.del_instance()
