# PID 1 of a sandbox: reaps the processes its commands leave behind (a daemon that forked away,
# a background job of a shell that ended), so that none of them lingers as a zombie that pgrep
# would still find. Signals sent from inside the namespace do not reach it.
import os
import signal

signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
while True:
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass
    signal.sigwaitinfo({signal.SIGCHLD})
