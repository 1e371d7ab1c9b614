"""Desktop sandbox providers."""
