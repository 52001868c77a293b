"""Stand-in for the package's call limiter: `limits` (so many calls per period), `sleep_and_retry` and `wraps`.

The window is counted on the clock `now` of this module and waited out with its `sleep`, both read at each call,
so a test replaces them with a fake clock (`now`) and a fake sleep that moves it."""

import threading
import time
from functools import wraps

__all__ = ["RateLimitException", "limits", "sleep_and_retry", "wraps", "now", "sleep"]

now = time.monotonic
sleep = time.sleep


class RateLimitException(Exception):
    """A call refused by a limiter: the limiter's message and the seconds left in its window."""

    def __init__(self, message, period_remaining):
        super(RateLimitException, self).__init__(message)
        self.period_remaining = period_remaining


class RateLimitDecorator(object):
    """At most `calls` calls per `period` seconds, counted over every function it limits, in the whole process.

    A refused call raises `RateLimitException(raise_message, seconds left)` while `raise_on_limit` is true, and
    returns None without running otherwise."""

    def __init__(self, calls=15, period=900, raise_on_limit=True, raise_message=None):
        self.clamped_calls = max(1, calls)
        self.period = period
        self.raise_on_limit = raise_on_limit
        self.raise_message = raise_message
        self.last_reset = None
        self.num_calls = 0
        self.lock = threading.RLock()

    def __call__(self, func):
        @wraps(func)
        def wrapper(*args, **kwargs):
            with self.lock:
                current = now()
                if self.last_reset is None or current - self.last_reset >= self.period:
                    self.num_calls = 0
                    self.last_reset = current
                self.num_calls += 1
                if self.num_calls > self.clamped_calls:
                    if self.raise_on_limit:
                        raise RateLimitException(self.raise_message, self.period - (current - self.last_reset))
                    return None
            return func(*args, **kwargs)

        return wrapper


limits = RateLimitDecorator


def sleep_and_retry(func):
    """`func` called again after the refusing window has passed, until a call is let through."""

    @wraps(func)
    def wrapper(*args, **kwargs):
        while True:
            try:
                return func(*args, **kwargs)
            except RateLimitException as refusal:
                sleep(refusal.period_remaining)

    return wrapper
