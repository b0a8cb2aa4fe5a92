"""The velmora-filter command line (being written)."""

import sys


def main(argv=None):
    print("velmora-filter: not available yet", file=sys.stderr)
    return 2
