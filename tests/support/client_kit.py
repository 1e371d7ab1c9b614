"""What the client tests share beside their fixtures (tests/conftest.py: `kit`, `client`): reading a
run's events, and the sessions and tasks a client's own manager knows."""


async def read_all(stream):
    return [event async for event in stream]


def task_ids(client):
    """The task ids the client's session manager knows now."""
    return list(client._session_manager._task_sessions)


def record_sessions(client):
    """The sessions the client's own manager creates from now on, in order."""
    manager = client._session_manager
    created = []
    original = manager.create

    async def create():
        session = await original()
        created.append(session)
        return session

    manager.create = create
    return created
