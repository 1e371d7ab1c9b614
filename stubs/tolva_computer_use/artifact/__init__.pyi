"""Artifact stores for screenshots, files, recordings and trajectories."""

from tolva_computer_use.artifact import base as base, local as local, minio as minio
