"""Stand-in for the engine's core package."""
