import os

import pytest
from hypothesis import settings

# Property-based tests in CI: no deadline (a sanitized build is slow), a fixed
# number of examples drawn from a seed derived from each test, no example
# database, and the reproduction blob printed with any failure.
settings.register_profile(
    "ci", deadline=None, max_examples=200, derandomize=True, database=None, print_blob=True
)
if os.environ.get("CI"):
    settings.load_profile("ci")

from support import ISAS, isa_runs  # noqa: E402


@pytest.fixture(params=ISAS)
def isa(request):
    """Runs the test once per compiled instruction-set path this CPU can run."""
    if not isa_runs(request.param):
        pytest.skip(f"{request.param} path not available on this CPU or build")
    return request.param
