"""Stand-in for the package root module: the package version."""

__version__ = "0.1.0"
