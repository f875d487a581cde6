"""What the process-level test drivers (tests/host, tests/product_dll) share:
the conversation with the lock tests' helper process, the wait for a
capture's file to grow, and the temporary folder of a wine prefix.
Standard library only."""
import os
import select
import subprocess
import time


def text(output):
    # Windows programs end their lines with CR LF.
    return output.decode(errors="replace").replace("\r\n", "\n")


class LockChild:
    """The lock tests' helper process (tests/support/lock_child.cpp), started
    by `command` (under wine, through its runner): another process that acts
    on the lock table. One command and one answer per line."""

    def __init__(self, command, env, timeout):
        self.timeout = timeout
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def ask(self, command):
        """The answer, or "<no answer>" when the helper gave none in time."""
        try:
            self.process.stdin.write(command.encode() + b"\n")
            self.process.stdin.flush()
        except OSError:
            return "<no answer>"
        ready, _, _ = select.select([self.process.stdout], [], [], self.timeout)
        return text(self.process.stdout.readline()).strip() if ready else "<no answer>"

    def exit(self):
        """Ends it as a library's host ends; its exit status (None when it
        had to be killed)."""
        try:
            self.process.stdin.write(b"exit\n")
            self.process.stdin.close()
        except OSError:
            pass
        try:
            return self.process.wait(self.timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def wait_for_bytes(path, at_least, process, timeout):
    """Waits until the file holds at least so many bytes: a half of the
    capture has reached it, so the session is past its set-up. False when
    the process ended first or the time ran out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) >= at_least:
            return True
        if process.poll() is not None:
            return False
        time.sleep(0.02)
    return False


def wine_temp_folder(wine, env, timeout):
    """The Linux path of a wine prefix's %TEMP%, which wine sets itself
    whatever the environment says; `wine` starts a Windows program."""
    def run(*args):
        return text(subprocess.run(wine + list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=timeout).stdout).strip()
    return run("winepath", "-u", run("cmd", "/c", "echo %TEMP%"))
