// Opening a board: a handle slot, the device opened through the driver, its
// resources fetched, its memory BARs mapped into the process and checked
// against configuration space; and the way back.
//
// All four take the board index; matchIndex[index] names the catalogue entry
// of the device. They share the one ResourceInfo scratch record and run only
// inside start-up and shutdown, one at a time.
#pragma once

#include <cstdint>

namespace board {

// 1: the device is open (its BARs recorded as far as they matched). 0: a
// failure, printed; the device is closed again and its slot free.
int OpenBoard(std::uint32_t index);

// 1: the device was open and is now closed, its mappings removed. 0: index
// 100 or more, or the device is not open.
int CloseBoard(std::uint32_t index);

// 1: VemoCancelWait was sent to the board (its result ignored). 0: index 100
// or more, or the device is not open.
int StopBoard(std::uint32_t index);

// Closes boardHandles[index] and marks it closed; the caller guarantees the
// entry exists and is open.
void CloseBoardHandle(std::uint32_t index);

}  // namespace board
