import os

from hypothesis import settings

# "sanitize" for slow instrumented builds; "ci" where a busy machine makes timings meaningless.
settings.register_profile("sanitize", max_examples=20, deadline=None)
settings.register_profile("ci", deadline=None)
settings.load_profile(
    os.environ.get("KARVO_HYPOTHESIS_PROFILE") or ("ci" if os.environ.get("CI") else "default")
)
