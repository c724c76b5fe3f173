"""The benchmark's host package: the least a host can do, so that the
timings show the module's own cost rather than the host's."""

from . import quindle  # noqa: F401
