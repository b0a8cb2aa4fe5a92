"""The scales of vesselness under the names the command line imports them
by; `jobs.vesselness` owns them."""

from .jobs.vesselness import halos, ordered

__all__ = ["halos", "ordered"]
