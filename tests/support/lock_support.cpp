/*
 * Gives lock tests their own named mutex and section, direct access to the slots of a table's
 * section, and control over the order in which threads and a helper process act. PrivateObjects
 * makes up the two names; this process's tables, a RawTable and a child from StartChild can all be
 * pointed at them and so meet on one table. Worker and Rendezvous order threads inside the
 * process, while Ask orders the child by waiting for its answer before the test goes on.
 */
#include "support/lock_support.h"

#include <atomic>

#include "platform/named_objects.h"
#if !defined(_WIN32)
#include "platform/posix/object_files.h"
#endif
#include "support/os.h"

namespace support {

namespace {
std::atomic<int> objectCounter{0};
std::atomic<int> lockNameCounter{0};
}  // namespace

PrivateObjects::PrivateObjects() {
    std::string const stem = "/vemo_locks_test_" + std::to_string(platform::GetCurrentProcessId()) + "_" +
                             std::to_string(objectCounter.fetch_add(1));
    mutexName_ = stem + "_DEVICE";
    sectionName_ = stem + "_FILE";
    locks::SetNamedObjectNamesForTesting(mutexName_.c_str(), sectionName_.c_str());
}

PrivateObjects::~PrivateObjects() {
    // The names are reset before the objects are removed, so no table created later in this
    // process picks up a name that is being deleted.
    locks::SetNamedObjectNamesForTesting(nullptr, nullptr);
    RemoveNamedObject(mutexName_);
    RemoveNamedObject(sectionName_);
}

#if !defined(_WIN32)
std::string ObjectFile(std::string const& name, unsigned uid) {
    char file[platform::posix::kMaxShmName + 1];
    if (!platform::posix::FormatShmObjectName(name.c_str(), uid, file)) return {};
    return std::string("/dev/shm") + file;
}

std::string ObjectFile(std::string const& name) { return ObjectFile(name, ::geteuid()); }
#endif

std::string UniqueLockName(char const* what) {
    return std::string(what) + "." + std::to_string(platform::GetCurrentProcessId()) + "." +
           std::to_string(lockNameCounter.fetch_add(1));
}

RawTable::RawTable(std::string const& sectionName) {
    section_ = platform::CreateFileMappingA(platform::kInvalidHandle, nullptr, platform::kPageReadWrite, 0,
                                            locks::kSectionSize, sectionName.c_str());
    if (section_ == nullptr) return;
    // Read before MapViewOfFile, which could overwrite the last error. Creating a section that
    // already exists still succeeds; only this code tells the two cases apart.
    existed_ = platform::GetLastError() == platform::kErrorAlreadyExists;
    view_ = platform::MapViewOfFile(section_, platform::kFileMapAllAccess, 0, 0, locks::kSectionSize);
}

RawTable::~RawTable() {
    if (view_ != nullptr) platform::UnmapViewOfFile(view_);
    if (section_ != nullptr) platform::CloseHandle(section_);
}

// The slots follow the header directly, so slot 2 lies at view_ + sizeof(LockTableHeader) + 2 *
// sizeof(LockSlot). Call it only when ok() is true and index is below kSlotCount.
locks::LockSlot& RawTable::slot(std::uint32_t index) {
    return reinterpret_cast<locks::LockSlot*>(static_cast<std::uint8_t*>(view_) +
                                              sizeof(locks::LockTableHeader))[index];
}

int RawTable::CountHeld(locks::LockKey const& key) {
    int n = 0;
    for (std::uint32_t i = 0; i < locks::kSlotCount; ++i)
        if (slot(i).processId != 0 && slot(i).key == key) ++n;
    return n;
}

int RawTable::Find(locks::LockKey const& key) {
    for (std::uint32_t i = 0; i < locks::kSlotCount; ++i)
        if (slot(i).processId != 0 && slot(i).key == key) return static_cast<int>(i);
    return -1;
}

// Pass a nonzero id: 0 marks a free slot, so it would count the free ones.
int RawTable::CountHeldBy(std::uint32_t processId) {
    int n = 0;
    for (std::uint32_t i = 0; i < locks::kSlotCount; ++i)
        if (slot(i).processId == processId) ++n;
    return n;
}

Worker::Worker() {
    thread_ = std::thread([this] {
        for (;;) {
            std::function<void()> step;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [this] { return done_ || !steps_.empty(); });
                // Reached with an empty queue only when done_ is set, so steps queued before the
                // destructor still run: with two left, both finish before the thread ends.
                if (steps_.empty()) return;
                step = std::move(steps_.front());
                steps_.pop_front();
            }
            // Runs with lock_ released, so other threads can queue steps meanwhile.
            step();
        }
    });
}

Worker::~Worker() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        done_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void Worker::Enqueue(std::function<void()> step) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        steps_.push_back(std::move(step));
    }
    wake_.notify_one();
}

void Rendezvous::ArriveAndWait() {
    std::unique_lock<std::mutex> guard(lock_);
    // Waiters compare against their own copy of the round, not arrived_, which is already 0 again
    // when they wake. With two parties, the first notes round 0 and sleeps; the second resets
    // arrived_, makes it round 1 and wakes the first.
    unsigned long const round = round_;
    if (++arrived_ == parties_) {
        arrived_ = 0;
        ++round_;
        all_.notify_all();
        return;
    }
    all_.wait(guard, [&] { return round_ != round; });
}

std::unique_ptr<ChildProcess> StartChild() { return ChildProcess::Start({}); }

std::unique_ptr<ChildProcess> StartChild(PrivateObjects const& objects) {
    return ChildProcess::Start({objects.mutexName(), objects.sectionName()});
}

std::string Ask(ChildProcess& child, std::string const& command) {
    // Longer than any wait a command makes (the 3000 ms of the table, the
    // helper's own mutex wait), so only a broken child runs into it.
    constexpr std::uint32_t kAnswerTimeoutMs = 30000;
    std::string answer;
    if (!child.Send(command) || !child.Receive(answer, kAnswerTimeoutMs)) return "<no answer>";
    return answer;
}

}  // namespace support
