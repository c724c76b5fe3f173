"""Prints the directory holding kavri's handler_api.h, for the compiler's -I."""

from __future__ import annotations

import argparse
import sys

from kavri_handler_api import get_include


def main() -> int:
    # No options yet; an unknown argument is refused rather than ignored.
    argparse.ArgumentParser(prog="python -m kavri_handler_api", description=__doc__).parse_args()
    try:
        print(get_include())
    except FileNotFoundError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
