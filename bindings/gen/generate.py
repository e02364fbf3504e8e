#!/usr/bin/env python3
"""Entry point of the schema bindings generator (see qelgen/cli.py)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qelgen.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
