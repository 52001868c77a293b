"""Stand-in for the back-testing engine package: run environment, events, enumerations, base classes and helpers."""
