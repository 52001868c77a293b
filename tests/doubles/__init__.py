"""Doubles of the outside parties the system talks to over the network (see each module)."""
