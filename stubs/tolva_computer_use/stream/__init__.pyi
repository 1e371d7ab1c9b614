"""Streaming layer: async iteration over a task's events."""

from tolva_computer_use.stream import client as client
