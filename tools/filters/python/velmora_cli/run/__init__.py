"""A run of the command line: where its tasks run and their progress, the
partial output it writes beside OUTPUT, the locks that tell a live run's
partial output from what a killed run left, the atomic finish, signals,
and vesselness streamed along z (a loop on a thread of its own, and the
request that stops it)."""
