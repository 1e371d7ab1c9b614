"""Sessions opened as the client opens them, for the session tests."""
import contextlib

from tolva_computer_use.session.state import transition
from tolva_computer_use.types import SandboxDisposition, SessionState


@contextlib.asynccontextmanager
async def layer2(manager, disposition=None, resume_from=None):
    """A session opened as the client's `session` opens one: created, its disposition set on it and
    its runner, entered, restored when resuming, RUNNING, handed to the block, left by the block's
    end."""
    session = await manager.create()
    if disposition is None:
        disposition = SandboxDisposition.SNAPSHOT if resume_from is not None else SandboxDisposition.DESTROY
    session.disposition = SandboxDisposition.coerce(disposition)
    session.runner.set_disposition(session.disposition)
    async with session:
        if resume_from is not None:
            await session.runner.prepare(resume_from=resume_from)
        session.state = transition(session.state, SessionState.RUNNING)
        yield session
