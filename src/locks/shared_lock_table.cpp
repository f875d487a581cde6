// The shared lock table. Every slot access happens under the named mutex,
// whose waits are bounded by 3000 ms.
//
// An abandoned mutex (its owner ended while holding it) counts as obtained.
// The writes under the mutex are ordered so that an owner stopped at any
// point leaves each slot either free or completely held:
//   - a claim writes the key and the owner tag before the process id, which
//     is what makes the slot held; an owner that ends before that leaves a
//     free slot, one that ends after it a held slot of an ended holder, and
//     those stay held as any ended holder's do;
//   - a release clears the process id first, so the slot is free from that
//     write on whatever else is left in it.
// Refusing the abandoned mutex would gain nothing over that, and with the
// holder gone nobody could ever clear the condition. Every operation gives
// the mutex back before it returns, abandoned or not.
//
// Two departures from a table that trusts everything in the section:
//   - A claim that meets its key in a slot of a process that has ended
//     frees that slot and claims the lock. Otherwise a capture killed while
//     another process keeps the table open would leave its channel
//     unclaimable until every user of the table ended. A slot of a live
//     process, or of an ended thread of a live one, stays held, and so does
//     one whose id a new process has taken meanwhile. Where the system keeps
//     holder marks (platform/named_objects.h) the mark decides, not the
//     ids: a claimer marks its slot before it writes its process id, so a
//     slot without a mark is an ended holder's, and one marked by another
//     process is never the caller's, whatever ids it carries (processes in
//     two PID namespaces may both be 1).
//   - The header is another process's writing. A slot-area size other than
//     the format's would hide held slots from some scans and let a second
//     holder in, so while the header is not the format's no claim succeeds.
//     The scans for the caller's own slots (release, destroy, the already-
//     held test) cover the whole section whatever the header says, so that
//     a damaged header can neither keep a holder from giving its locks back
//     nor make it claim a lock it has twice.
#include "locks/shared_lock_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "locks/lock_table_layout.h"
#include "locks/md5.h"
#include "platform/named_objects.h"

namespace locks {

namespace {

constinit std::atomic<char const*> mutexNameForTesting{nullptr};
constinit std::atomic<char const*> sectionNameForTesting{nullptr};

char const* MutexName() {
    char const* name = mutexNameForTesting.load();
    return name != nullptr ? name : kMutexName;
}

char const* SectionName() {
    char const* name = sectionNameForTesting.load();
    return name != nullptr ? name : kSectionName;
}

bool Obtained(std::uint32_t waitResult) {
    return waitResult == platform::kWaitObject0 || waitResult == platform::kWaitAbandoned;
}

bool WaitForTable(platform::Handle mutex) { return Obtained(platform::WaitForSingleObject(mutex, kMutexTimeoutMs)); }

// Holds the mutex for one operation; not obtained in time raises code 2
// before anything is read.
class MutexHold {
public:
    explicit MutexHold(platform::Handle mutex) : mutex_(mutex) {
        if (!WaitForTable(mutex_)) throw LockRegistryError(2);
    }
    ~MutexHold() { platform::ReleaseMutex(mutex_); }
    MutexHold(MutexHold const&) = delete;
    MutexHold& operator=(MutexHold const&) = delete;

private:
    platform::Handle mutex_;
};

// A store that the compiler keeps in program order with the stores before
// it, for the slot writes whose order matters to an abandoned mutex.
void StoreInOrder(std::uint32_t& field, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(field).store(value, std::memory_order_release);
}

void ClearSlot(LockSlot& slot) {
    StoreInOrder(slot.processId, 0);
    StoreInOrder(slot.threadId, 0);
    StoreInOrder(slot.ownerTag, 0);
    StoreInOrder(slot.reserved, 0);
    std::memset(slot.key.data(), 0, slot.key.size());
}

// A held slot is written by its holder alone (others read it, and claim
// only free slots), so its holder may give it back without the mutex, as
// long as the slot stays held until the last store frees it: key and fields
// first, the process id last. A reader meanwhile sees it held by this thread
// or free, and at worst no longer under its key, which lets another claim
// that lock at once; this thread is giving it up anyway.
void ClearOwnSlotWithoutMutex(LockSlot& slot) {
    std::memset(slot.key.data(), 0, slot.key.size());
    StoreInOrder(slot.reserved, 0);
    StoreInOrder(slot.ownerTag, 0);
    StoreInOrder(slot.threadId, 0);
    StoreInOrder(slot.processId, 0);
}

}  // namespace

bool SharedLockTable::IsCallers(std::uint32_t index, std::uint32_t processId, std::uint32_t threadId) const {
    LockSlot const& slot = slots_[index];
    // The same ids in another PID namespace are another process: its mark
    // tells it apart.
    return slot.processId == processId && slot.threadId == threadId &&
           platform::SectionEntryHolder(section_, index) != platform::EntryHolder::kOtherProcess;
}

bool SharedLockTable::HolderHasEnded(std::uint32_t index, std::uint32_t processId) const {
    switch (platform::SectionEntryHolder(section_, index)) {
        case platform::EntryHolder::kNone: return true;
        case platform::EntryHolder::kUnknown: {
            std::uint32_t const holder = slots_[index].processId;
            return holder != processId && platform::ProcessHasEnded(holder);
        }
        default: return false;
    }
}

void SharedLockTable::Free(std::uint32_t index) {
    ClearSlot(slots_[index]);
    platform::UnmarkSectionEntry(section_, index);
}

void SetNamedObjectNamesForTesting(char const* mutexName, char const* sectionName) {
    mutexNameForTesting.store(mutexName);
    sectionNameForTesting.store(sectionName);
}

LockKey MakeLockKey(char const* name) { return Md5(name, std::strlen(name)); }

SharedLockTable* SharedLockTable::Create(std::uint32_t ownerTag) {
    // Allocated first, so that a failure here has no named object to undo.
    auto* const table = new (std::nothrow) SharedLockTable;
    if (table == nullptr) throw LockRegistryError(1);

    platform::Handle const mutex = platform::CreateMutexA(nullptr, true, MutexName());
    if (mutex == nullptr) {
        delete table;
        throw LockRegistryError(1);
    }
    // A new mutex is owned through its creation; an existing one is not.
    if (platform::GetLastError() == platform::kErrorAlreadyExists && !WaitForTable(mutex)) {
        platform::CloseHandle(mutex);
        delete table;
        throw LockRegistryError(2);
    }

    platform::Handle const section = platform::CreateFileMappingA(
        platform::kInvalidHandle, nullptr, platform::kPageReadWrite, 0, kSectionSize, SectionName());
    if (section == nullptr) {
        platform::ReleaseMutex(mutex);
        platform::CloseHandle(mutex);
        delete table;
        throw LockRegistryError(3);
    }
    bool const sectionIsNew = platform::GetLastError() != platform::kErrorAlreadyExists;

    void* const view = platform::MapViewOfFile(section, platform::kFileMapAllAccess, 0, 0, kSectionSize);
    if (view == nullptr) {
        platform::ReleaseMutex(mutex);
        platform::CloseHandle(section);
        platform::CloseHandle(mutex);
        delete table;
        throw LockRegistryError(4);
    }

    table->section_ = section;
    table->mutex_ = mutex;
    table->view_ = view;
    table->header_ = static_cast<LockTableHeader*>(view);
    table->slots_ = reinterpret_cast<LockSlot*>(static_cast<std::uint8_t*>(view) + sizeof(LockTableHeader));
    table->ownerTag_ = ownerTag;

    // A section that existed keeps its header and its slots.
    if (sectionIsNew) {
        LockTableHeader& header = *table->header_;
        header.reserved12 = 0;
        header.reserved4 = 0;
        header.formatWord = kFormatWord;
        header.slotAreaSize = kSlotAreaSize;
    }
    platform::ReleaseMutex(mutex);
    return table;
}

void SharedLockTable::Destroy(SharedLockTable* table) {
    if (table == nullptr) return;
    std::uint32_t const processId = platform::GetCurrentProcessId();
    std::uint32_t const threadId = platform::GetCurrentThreadId();
    std::uint32_t const count = kSlotCount;
    // The callers expect no failure. A neighbour that keeps the mutex past
    // its time-out must not leave this thread's locks held for as long as
    // the section lives (every later claim of the channel would fail), so
    // without the mutex the slots are given back in the order that keeps
    // each one held until it is free.
    if (WaitForTable(table->mutex_)) {
        for (std::uint32_t i = 0; i < count; ++i)
            if (table->IsCallers(i, processId, threadId)) table->Free(i);
        platform::ReleaseMutex(table->mutex_);
    } else {
        for (std::uint32_t i = 0; i < count; ++i)
            if (table->IsCallers(i, processId, threadId)) {
                ClearOwnSlotWithoutMutex(table->slots_[i]);
                platform::UnmarkSectionEntry(table->section_, i);
            }
    }
    platform::CloseHandle(table->mutex_);
    platform::UnmapViewOfFile(table->view_);
    platform::CloseHandle(table->section_);
    delete table;
}

std::uint32_t SharedLockTable::SlotCount() const {
    // The header is another process's writing: a size beyond the section
    // must not carry the scans past the view.
    return std::min(header_->slotAreaSize >> 5, kSlotCount);
}

bool SharedLockTable::HeaderIsTheFormat() const {
    return header_->formatWord == kFormatWord && header_->slotAreaSize == kSlotAreaSize;
}

int SharedLockTable::CallersSlot(LockKey const& key) const {
    std::uint32_t const processId = platform::GetCurrentProcessId();
    std::uint32_t const threadId = platform::GetCurrentThreadId();
    for (std::uint32_t i = 0; i < kSlotCount; ++i)
        if (slots_[i].key == key && IsCallers(i, processId, threadId)) return static_cast<int>(i);
    return -1;
}

bool SharedLockTable::TryAcquire(char const* name) {
    if (name == nullptr) return false;
    LockKey const key = MakeLockKey(name);
    MutexHold hold(mutex_);
    // A lock is never held twice by one thread. A slot with the caller's ids
    // and no live mark may be an ended namesake's from another PID
    // namespace: marked now, it is the caller's from here on.
    if (int const own = CallersSlot(key); own >= 0)
        return platform::MarkSectionEntry(section_, static_cast<std::uint32_t>(own));
    if (!HeaderIsTheFormat()) return false;

    std::uint32_t const processId = platform::GetCurrentProcessId();
    std::uint32_t firstFree = kSlotCount;
    for (std::uint32_t i = 0; i < kSlotCount; ++i) {
        LockSlot const& slot = slots_[i];
        if (slot.processId == 0) {
            if (firstFree == kSlotCount) firstFree = i;
        } else if (slot.key == key) {
            if (!HolderHasEnded(i, processId)) return false;
            Free(i);
            if (firstFree == kSlotCount) firstFree = i;
        }
    }
    // The mark comes before the process id that makes the slot held, so a
    // held slot of a live holder always has its mark.
    if (firstFree == kSlotCount || !platform::MarkSectionEntry(section_, firstFree)) return false;

    LockSlot* const claimed = &slots_[firstFree];
    std::memcpy(claimed->key.data(), key.data(), key.size());
    StoreInOrder(claimed->ownerTag, ownerTag_);
    StoreInOrder(claimed->processId, processId);
    StoreInOrder(claimed->threadId, platform::GetCurrentThreadId());
    StoreInOrder(claimed->reserved, 0);
    return true;
}

void SharedLockTable::Release(char const* name) {
    if (name == nullptr) return;
    LockKey const key = MakeLockKey(name);
    MutexHold hold(mutex_);
    std::uint32_t const processId = platform::GetCurrentProcessId();
    std::uint32_t const threadId = platform::GetCurrentThreadId();
    for (std::uint32_t i = 0; i < kSlotCount; ++i)
        if (slots_[i].key == key && IsCallers(i, processId, threadId)) Free(i);
}

bool SharedLockTable::IsHeld(LockKey const& key) {
    MutexHold hold(mutex_);
    std::uint32_t const count = SlotCount();
    for (std::uint32_t i = 0; i < count; ++i)
        if (slots_[i].processId != 0 && slots_[i].key == key) return true;
    return false;
}

bool SharedLockTable::IsHeldByCaller(LockKey const& key) {
    MutexHold hold(mutex_);
    return CallersSlot(key) >= 0;
}

}  // namespace locks
