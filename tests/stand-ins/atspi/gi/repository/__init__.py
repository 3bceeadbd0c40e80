"""The introspected namespaces of the `gi` stand-in: Atspi only."""
