"""The fast number conversion and the loader's inline fast path against the
C-locale reference conversion.

The work is done by a native program, tests/native/number_conversion_check.cpp:
a table of hard cases, a few million generated and mutated texts, and generated
CSV documents loaded by the C++ loading core (see tests/native_checks.py for
how it is built).
"""

import pytest
from native_checks import native_programs, run_native_check

CONVERSION_CHECKS = ["number_conversion_check", "number_conversion_check_portable"]


@pytest.mark.slow
@pytest.mark.parametrize("check", CONVERSION_CHECKS)
def test_fast_paths_agree_with_reference_conversion(check):
    """The _portable build reads decimals a word at a time instead of with
    SSE2 vectors."""
    run_native_check(native_programs(*CONVERSION_CHECKS) / check)
