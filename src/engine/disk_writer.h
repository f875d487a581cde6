// DiskWriterThread: the SampleRing's only consumer. It takes the pending
// slots in order, re-packs each in place by RepackMode and appends it to the
// output file in one write of kSlotBytes.
#pragma once

#include <thread>

namespace engine {

// The writer's thread body; it finds everything in sampleRing. Runs one
// priority step below normal and yields before every look at the ring; once
// the ring has stayed empty for a millisecond it sleeps a millisecond before
// each look instead, until it finds a slot again. Leaves its loop when
// transferring is found clear, or when the end request is set and no slot is
// pending: an end request never costs a slot.
//
// A failed or short write is not retried and ends the writing: the file is
// cut back to the whole slots before it where the file allows (what it
// could not cut stays counted in bytesWritten), the failure is kept
// (GetFirstWriteFailure), keepStreaming is cleared as StopStream clears it,
// so that the capture loop ends at its next look, and the slots after it
// are still taken from the ring, in order, but not written, so that the
// report and the clean-up follow as after a stop.
void DiskWriterThread();

// Clears the end request and the failure record and starts DiskWriterThread
// in writer. Expects sampleRing's slots, slotCount (2 or more), RepackMode
// and outputFile set. Returns false, starting nothing, when they are not or
// the thread cannot be started.
bool StartDiskWriter(std::thread& writer);

// Asks the writer to end once every pending slot is written and waits for
// its thread to finish (the time the pending slots take to reach the file).
// After it the writer no longer touches the file or the ring. Does nothing
// when writer holds no thread.
void StopDiskWriter(std::thread& writer);

}  // namespace engine
