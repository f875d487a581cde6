"""Runs one capture through the package's binding, in a process of its own
(the stand-in reads its world once per process):

    capture_host.py LIBRARY ARGS [--stop-at-bytes N]

With --stop-at-bytes, RunStream runs on a second thread and this one stops
it once the output file holds N bytes. Prints one JSON line of what it saw."""
import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vemostream import Library  # noqa: E402

LIMIT = 120  # seconds: a broken library fails the test rather than hanging it


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("library")
    parser.add_argument("args")
    parser.add_argument("--stop-at-bytes", type=int)
    opts = parser.parse_args()
    lib = Library(opts.library)
    seen = {"pci_status": lib.pci_status()}
    if opts.stop_at_bytes is None:
        seen["result"] = lib.run_stream(opts.args)
    else:
        path = opts.args.split(None, 5)[5]
        results = []
        runner = threading.Thread(target=lambda: results.append(lib.run_stream(opts.args)))
        runner.start()
        deadline = time.monotonic() + LIMIT
        while runner.is_alive() and time.monotonic() < deadline and not (
                lib.transferring() and os.path.exists(path) and os.path.getsize(path) >= opts.stop_at_bytes):
            time.sleep(0.01)
        seen["transferring_when_stopped"] = lib.transferring()
        lib.stop_stream()
        runner.join(LIMIT)
        seen["result"] = results[0] if results else None
    seen["transferring_after"] = lib.transferring()
    print(json.dumps(seen))


if __name__ == "__main__":
    main()
