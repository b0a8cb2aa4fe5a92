"""The same bits as another build on the stored cases of tests/kernels/same_bits.py.

VELMORA_SAME_BITS names the .npz file that the other build wrote; without it
there is nothing to compare with and the test is skipped. The CI run for
Python 2.7 sets it to the results of the Python 3 build and runs this file
against every moving-filter path. Runs on Python 2.7 and 3.
"""

import os

import numpy as np
import pytest
import same_bits

import velmora

PATH = os.environ.get("VELMORA_SAME_BITS")
STORED = same_bits.read(PATH) if PATH else {}


def bits(a):
    """The raw bits, every NaN mapped to one pattern (which NaN of two
    operands survives depends on the compiler's operand order)."""
    a = np.ascontiguousarray(a, dtype=np.float32)
    return np.where(np.isnan(a), np.uint32(0x7FC00000), a.view(np.uint32))


@pytest.mark.skipif(not PATH, reason="VELMORA_SAME_BITS names no stored results")
@pytest.mark.parametrize("key", sorted(STORED) or ["none"])
def test_same_bits_as_the_stored_build(key):
    function, args, expected = STORED[key]
    after = same_bits.call(velmora, function, args)
    for k in sorted(expected):
        differ = np.flatnonzero(bits(after[k]).ravel() != bits(expected[k]).ravel())
        assert after[k].shape == expected[k].shape
        assert differ.size == 0, "arg%d: %d elements differ, first at flat index %d" % (
            k, differ.size, differ[0])
