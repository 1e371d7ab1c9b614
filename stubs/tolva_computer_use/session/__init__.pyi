"""Sessions: states and transitions, the session, its manager and the Layer 2 accessors."""
