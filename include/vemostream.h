/* vemostream: capture library for the VEMO PCIe data-capture board.
 *
 * A host loads the library (vemostream.dll on Windows, libvemostream.so on
 * Linux) and calls these four functions. All of them may be called from any
 * thread; RunStream blocks its caller for the whole session.
 */
#ifndef VEMOSTREAM_H
#define VEMOSTREAM_H

/* The library's version, to test at compile time. They are the project's
 * version, which the build holds them to: it stops when they differ. */
#define VEMOSTREAM_VERSION_MAJOR 1
#define VEMOSTREAM_VERSION_MINOR 0
#define VEMOSTREAM_VERSION_PATCH 0

#if defined(_WIN32)
#if defined(VEMO_BUILDING_LIBRARY)
#define VEMO_API __declspec(dllexport)
#else
#define VEMO_API
#endif
#else
#define VEMO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Negotiated PCIe link of the first board: speed + lanes / 100
 * (2 = 2.5 GT/s, 4 = 5.0 GT/s, 8 = 8.0 GT/s; 4.08 is 5.0 GT/s on eight
 * lanes); -1.0 when the library cannot be opened, -2.0 with no board,
 * -3.0 at once, without touching the board, while a RunStream session (or
 * another PCI_Status) has the library open. */
VEMO_API float PCI_Status(void);

/* Runs one capture session described by
 * "mode size bandwidth haltOnError verbose path" and returns when it is over:
 * the number of DMA buffer halves counted, 0, or a negative code (see README);
 * -7 at once, without touching the board, while another session (or a
 * PCI_Status) has the library open. */
VEMO_API int RunStream(const char* args);

/* Asks a running capture to stop; returns at once. */
VEMO_API void StopStream(void);

/* 1 while a capture is transferring, 0 otherwise. */
VEMO_API int TransferringData(void);

#ifdef __cplusplus
}
#endif

#endif /* VEMOSTREAM_H */
