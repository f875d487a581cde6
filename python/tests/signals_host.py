"""Ctrl+C in a Python host of the library, in a process of its own:

    signals_host.py LIBRARY ARGS OUTPUT

Between calls Ctrl+C raises KeyboardInterrupt; during a capture (ARGS, on
this thread, sent once its OUTPUT holds a half) it is the library's and
stops the capture. Prints one JSON line
of what it saw."""
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vemostream import Library  # noqa: E402

HALF = 2 << 20
LIMIT = 120  # seconds: a broken library fails the test rather than hanging it


def interrupt_raises():
    """Sends this process SIGINT; True once KeyboardInterrupt has come."""
    try:
        os.kill(os.getpid(), signal.SIGINT)
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            time.sleep(0.01)
        return False
    except KeyboardInterrupt:
        return True


def main():
    lib = Library(sys.argv[1])
    seen = {"pci_status": lib.pci_status()}
    seen["after_status"] = interrupt_raises()

    def written():
        return os.path.getsize(sys.argv[3]) if os.path.exists(sys.argv[3]) else 0

    def interrupt_when_transferring():
        deadline = time.monotonic() + LIMIT
        while written() < HALF and time.monotonic() < deadline:
            time.sleep(0.001)
        seen["transferring_when_interrupted"] = lib.transferring()
        os.kill(os.getpid(), signal.SIGINT)

    interrupter = threading.Thread(target=interrupt_when_transferring)
    interrupter.start()
    try:
        seen["result"] = lib.run_stream(sys.argv[2])
        seen["raised_in_capture"] = False
    except KeyboardInterrupt:
        seen["raised_in_capture"] = True
    interrupter.join()
    seen["after_capture"] = interrupt_raises()
    print(json.dumps(seen))


if __name__ == "__main__":
    main()
