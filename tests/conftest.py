import os
from pathlib import Path

import pytest
from hypothesis import settings

# "sanitize" for slow instrumented builds; "ci" where a busy machine makes timings meaningless.
settings.register_profile("sanitize", max_examples=20, deadline=None)
settings.register_profile("ci", deadline=None)
settings.load_profile(
    os.environ.get("KARVO_HYPOTHESIS_PROFILE") or ("ci" if os.environ.get("CI") else "default")
)


# The conformance suites live beside the repository, not in it (../shared from its root); CI has
# them, a user's clone does not, and their tests skip there. KARVO_REQUIRE_SHARED=1 (set by
# .ci/run) turns a missing suite into a failed run instead of a quiet skip.
SHARED = Path(__file__).resolve().parents[1].parent / "shared"
SHARED_SUITES = ("toml-test", "toml-test-1.1")


def pytest_sessionstart(session):
    if os.environ.get("KARVO_REQUIRE_SHARED") != "1":
        return
    missing = [name for name in SHARED_SUITES if not (SHARED / name).is_dir()]
    if missing:
        raise pytest.UsageError(
            "KARVO_REQUIRE_SHARED=1 but the conformance suites "
            + ", ".join(f"../shared/{name}" for name in missing)
            + f" are missing (looked in {SHARED})"
        )
