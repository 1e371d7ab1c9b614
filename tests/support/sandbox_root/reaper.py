# PID 1 of a sandbox: reaps the processes its commands leave behind (a daemon that forked away,
# a background job of a shell that ended) as soon as they end, so that none lingers as a zombie that
# pgrep would still find. Signals sent from inside the namespace do not reach it.
#
# argv[1] is the read end of the stand-in's lifeline: when the process holding the other end is gone,
# however it ended, this process ends and the kernel ends every process of the sandbox with it.
import os
import select
import signal
import sys

lifeline = int(sys.argv[1])
woken, wake = os.pipe()
os.set_blocking(wake, False)
signal.set_wakeup_fd(wake)
signal.signal(signal.SIGCHLD, lambda *_: None)
while True:
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass
    readable = select.select([lifeline, woken], [], [])[0]
    if woken in readable:
        os.read(woken, 512)
    if lifeline in readable and not os.read(lifeline, 64):
        break
