"""Stand-in for the host document library's Python package."""

from . import quindle  # noqa: F401
