/* Between the kernel side of the test driver (entry.c, the I/O manager's
 * requests) and the stand-in behind it (stand_in_bridge.cpp). Plain C types
 * only: entry.c is built against the DDK headers, the bridge against the
 * Windows user-mode headers, and the two do not mix in one file. */
#ifndef VEMO_TEST_DRIVER_BRIDGE_H
#define VEMO_TEST_DRIVER_BRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the world the service's Parameters key names, once, at DriverEntry.
 * Returns 0, or a Windows error code when the world cannot be loaded (the
 * reason goes to the service's log). */
unsigned long VemoBridgeStart(void);

/* A device of board `board` opened by process `processId`: the stand-in's
 * handle for it and the caller's memory bookkeeping. Null with *error set
 * (a Windows error code) when the stand-in refuses the open. */
void* VemoBridgeOpen(unsigned long board, unsigned long processId, unsigned long* error);

/* One I/O control request. in and out are the driver-side buffers the I/O
 * manager gives (the same memory for buffered codes). Returns 0 with
 * *returned set, or the Windows error code of the failure. */
unsigned long VemoBridgeControl(void* opening, unsigned long code, void* in, unsigned long inSize, void* out,
                                unsigned long outSize, unsigned long* returned);

/* The last handle of the file object went away. */
void VemoBridgeClose(void* opening);

#ifdef __cplusplus
}
#endif

#endif
