"""The velmora-filter command: its table of operations and options, the
parser and the combination checks it drives, the options' values, each
operation's planner, the run's sequence and its exit status."""
