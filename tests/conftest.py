import os

from hypothesis import settings

# Slow builds (sanitizers) run with KARVO_HYPOTHESIS_PROFILE=sanitize: fewer examples, no deadline.
settings.register_profile("sanitize", max_examples=20, deadline=None)
settings.register_profile("ci", deadline=None)
settings.load_profile(os.environ.get("KARVO_HYPOTHESIS_PROFILE", "default"))
