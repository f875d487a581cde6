#!/usr/bin/python3
"""A minimal host of the capture library in Python, with ctypes only: it
loads the library, asks for the board's PCIe link, records one capture and,
when given a time limit, stops it from a second thread.

    minimal_host.py LIBRARY ["mode size bandwidth haltOnError verbose path"] [SECONDS]
"""
import ctypes
import sys
import threading
import time


def main(argv):
    if len(argv) < 2:
        print(f"usage: {argv[0]} LIBRARY [ARGS] [SECONDS]", file=sys.stderr)
        return 2
    lib = ctypes.CDLL(argv[1])
    lib.PCI_Status.restype = ctypes.c_float
    lib.PCI_Status.argtypes = []
    lib.RunStream.restype = ctypes.c_int
    lib.RunStream.argtypes = [ctypes.c_char_p]
    lib.StopStream.restype = None
    lib.StopStream.argtypes = []
    lib.TransferringData.restype = ctypes.c_int
    lib.TransferringData.argtypes = []

    print(f"PCI_Status: {lib.PCI_Status():.2f}", flush=True)

    args = argv[2] if len(argv) > 2 else "0 1 200 1 1 capture.bin"
    if len(argv) > 3:
        seconds = float(argv[3])

        def stopper():
            while not lib.TransferringData():
                time.sleep(0.01)
            time.sleep(seconds)
            lib.StopStream()

        threading.Thread(target=stopper, daemon=True).start()

    # ctypes lets go of the interpreter lock during the call, so the
    # stopper thread runs while RunStream blocks this one.
    result = lib.RunStream(args.encode("ascii"))
    print(f"RunStream: {result}", flush=True)
    print(f"TransferringData: {lib.TransferringData()}", flush=True)
    return 0 if result > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
