"""Stand-in of the Agent S framework for the tests: only what the engine patches meet."""
