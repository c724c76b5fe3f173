"""The C header of kavri's contract with the handler library it loads,
installed for the library's authors. The directory to pass to the compiler:

    python -m kavri_handler_api

This package imports nothing of kavri, so it needs no host package.
"""

from __future__ import annotations

from pathlib import Path

HEADER = "handler_api.h"


def get_include() -> str:
    """The directory holding handler_api.h, for the compiler's -I."""
    directory = Path(__file__).resolve().parent / "include"
    if not (directory / HEADER).is_file():
        raise FileNotFoundError(f"{directory / HEADER} is missing: this kavri installation is incomplete")
    return str(directory)
