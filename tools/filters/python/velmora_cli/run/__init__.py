"""A run of the command line: where its tasks run and their progress, the
output that appears whole or not at all (the partial output beside
OUTPUT, the locks, the removal of what killed runs left, the finish),
signals, and vesselness streamed along z (a loop on a thread of its own,
and the request that stops it)."""
