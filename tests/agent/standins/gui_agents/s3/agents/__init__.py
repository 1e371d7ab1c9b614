"""The framework's agents: the agent the kit drives and its grounding component."""
