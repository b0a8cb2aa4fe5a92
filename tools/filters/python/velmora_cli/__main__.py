"""python -m velmora_cli: the velmora-filter command line."""

import sys

from velmora_cli.command.main import main

if __name__ == "__main__":
    sys.exit(main())
