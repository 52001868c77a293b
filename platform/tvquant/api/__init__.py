"""Stand-in for the engine's user API package."""
