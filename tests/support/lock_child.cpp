// Helper process of the lock tests. It acts on a lock table and on the named
// objects as the test tells it: one command per line on standard input, one
// answer per line on standard output. Arguments: nothing for the real named
// objects, or the mutex and section names of the test's own objects.
//
//   create [tag]           create the table             ok | error <code>
//   acquire|release|held NAME                           true | false | ok | error <code>
//   ids                    process id and thread id     <pid> <tid>
//   hold-mutex             open the mutex, wait for it  held <wait result>
//   release-mutex          give it back, close it       ok
//   open-objects           create or open both objects  <mutex new> <owned> <section new> <non-zero bytes>
//                          (a new mutex, owned through its creation, is given back at once)
//   mark-objects           write into the opened section ok
//   close-objects                                       ok
//   stress THREADS ITERATIONS COUNTERS NAME...          done <claims> <overlaps> <timeouts> | error <code>
//   destroy                destroy the table            ok
//   terminate-holder NAME  end the process whose slot   terminated <pid> | error <reason>
//                          holds the lock at once, as a crash would (SIGKILL,
//                          TerminateProcess); the slot is left as it was
//   die                    end at once (exit code 9) with no clean-up, holding what it holds
//   exit                   end as a library's host does: the table it still has
//                          destroyed, the objects it still has closed
//
// A child killed by the test ends without any of that; the end of input is
// an exit.
//
// On POSIX, before the names, as root only:
//   --user UID        act as that user (and group), as another user's host would
//   --pid-namespace   run as the first process of a PID namespace of its own
//                     that shares this /dev/shm, as a container's host would
//                     (its ids then are those of every such process: 1 and 1)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <errno.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "locks/lock_table_layout.h"
#include "locks/shared_lock_table.h"
#include "platform/named_objects.h"
#include "platform/platform.h"
#include "support/lock_support.h"
#include "support/os.h"

namespace {

using locks::LockRegistryError;
using locks::SharedLockTable;

constexpr std::uint32_t kCounterSectionSize = 0x10000;

struct Objects {
    platform::Handle mutex = nullptr;
    platform::Handle section = nullptr;
    void* view = nullptr;
};

// Counts the non-zero bytes of the whole view: reading every page also shows
// that the section has its full size.
unsigned long NonZeroBytes(void const* view, std::size_t size) {
    unsigned long n = 0;
    auto const* bytes = static_cast<unsigned char const*>(view);
    for (std::size_t i = 0; i < size; ++i) n += bytes[i] != 0;
    return n;
}

// Threads claim and release the names in turn. Each holder counts itself in
// the name's shared counter while it holds the lock: any count above one is
// two holders at once.
std::string Stress(SharedLockTable& table, int threads, int iterations, char const* countersName,
                   std::vector<std::string> const& names) {
    platform::Handle const section = platform::CreateFileMappingA(
        platform::kInvalidHandle, nullptr, platform::kPageReadWrite, 0, kCounterSectionSize, countersName);
    if (section == nullptr) return "error counters";
    void* const view = platform::MapViewOfFile(section, platform::kFileMapAllAccess, 0, 0, kCounterSectionSize);
    if (view == nullptr) {
        platform::CloseHandle(section);
        return "error counters";
    }
    auto* const counters = static_cast<std::uint32_t*>(view);
    std::atomic<long> claims{0}, overlaps{0}, timeouts{0};
    std::atomic<int> failure{0};
    // A wait for the registry mutex may run out on a starved machine (code 2,
    // nothing changed); that is a specified answer, not a fault, so the call
    // is made again. A release that times out leaves the claim held by this
    // thread alone, so trying it again cannot let a second holder in.
    auto const retryingTimeouts = [&](auto call) {
        for (;;) {
            try {
                return call();
            } catch (LockRegistryError const& e) {
                if (e.code() != 2) throw;
                ++timeouts;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            try {
                for (int i = 0; i < iterations; ++i) {
                    std::size_t const which = static_cast<std::size_t>(t + i) % names.size();
                    char const* const name = names[which].c_str();
                    if (!retryingTimeouts([&] { return table.TryAcquire(name); })) continue;
                    ++claims;
                    std::atomic_ref<std::uint32_t> counter(counters[which]);
                    if (counter.fetch_add(1) != 0) ++overlaps;
                    platform::SwitchToThread();
                    counter.fetch_sub(1);
                    retryingTimeouts([&] { table.Release(name); });
                }
            } catch (LockRegistryError const& e) {
                failure = e.code();
            }
        });
    for (auto& thread : pool) thread.join();
    platform::UnmapViewOfFile(view);
    platform::CloseHandle(section);
    if (failure != 0) return "error " + std::to_string(failure.load());
    return "done " + std::to_string(claims.load()) + " " + std::to_string(overlaps.load()) + " " +
           std::to_string(timeouts.load());
}

// The table's slots are read as another program sees them, without the
// registry mutex: a slot is written whole by its holder before anyone can
// find it, and this process neither claims nor frees anything. A lock this
// process holds itself is not ended here.
std::string TerminateHolder(char const* sectionName, std::string const& name) {
    support::RawTable raw(sectionName);
    if (!raw.ok()) return "error no table";
    int const at = raw.Find(locks::MakeLockKey(name.c_str()));
    if (at < 0) return "error not held";
    std::uint32_t const holder = raw.slot(static_cast<std::uint32_t>(at)).processId;
    if (holder == platform::GetCurrentProcessId()) return "error held by this process";
    if (!support::EndProcessAbruptly(holder)) return "error cannot end process " + std::to_string(holder);
    return "terminated " + std::to_string(holder);
}

template <class F>
std::string Answer(F call) {
    try {
        return call();
    } catch (LockRegistryError const& e) {
        return "error " + std::to_string(e.code());
    }
}

}  // namespace

#if !defined(_WIN32)
// Takes the leading options off the arguments and acts on them; false when
// one fails. In a PID namespace the process that made it only waits for the
// namespace's first process, which goes on with the commands on the same
// standard streams.
bool EnterWorld(int& argc, char**& argv) {
    while (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {
        if (std::strcmp(argv[1], "--user") == 0 && argc > 2) {
            auto const id = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
            if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)
                return false;
            argc -= 2;
            argv += 2;
        } else if (std::strcmp(argv[1], "--pid-namespace") == 0) {
            if (::unshare(CLONE_NEWPID) != 0) return false;
            pid_t const first = ::fork();
            if (first < 0) return false;
            if (first > 0) {
                int status = 0;
                while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
                }
                std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
            }
            // Killed with the process the test started, as a crash would.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            argc -= 1;
            argv += 1;
        } else {
            return false;
        }
    }
    return true;
}
#endif

int main(int argc, char** argv) {
#if !defined(_WIN32)
    if (!EnterWorld(argc, argv)) {
        std::perror("lock_child");
        return 2;
    }
#endif
    char const* mutexName = locks::kMutexName;
    char const* sectionName = locks::kSectionName;
    if (argc == 3) {
        mutexName = argv[1];
        sectionName = argv[2];
        locks::SetNamedObjectNamesForTesting(argv[1], argv[2]);
    }
    SharedLockTable* table = nullptr;
    platform::Handle heldMutex = nullptr;
    Objects objects;
    auto const closeObjects = [&] {
        if (objects.view != nullptr) platform::UnmapViewOfFile(objects.view);
        if (objects.section != nullptr) platform::CloseHandle(objects.section);
        if (objects.mutex != nullptr) platform::CloseHandle(objects.mutex);
        objects = {};
    };
    // What a process that closes its library leaves: no table object, no
    // handle, so a leak check of the child sees only what the test meant.
    auto const end = [&] {
        if (table != nullptr) SharedLockTable::Destroy(table);
        if (heldMutex != nullptr) {
            platform::ReleaseMutex(heldMutex);
            platform::CloseHandle(heldMutex);
        }
        closeObjects();
        return 0;
    };

    char line[1024];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::istringstream words(line);
        std::string command, name;
        words >> command;
        std::string answer;
        auto const noTable = [&] { return table == nullptr; };
        if (command == "create") {
            std::uint32_t tag = 1;
            words >> tag;
            answer = Answer([&] {
                table = SharedLockTable::Create(tag);
                return std::string("ok");
            });
        } else if (command == "acquire" || command == "release" || command == "held") {
            words >> name;
            if (noTable()) {
                answer = "error no table";
            } else {
                answer = Answer([&] {
                    if (command == "acquire") return std::string(table->TryAcquire(name.c_str()) ? "true" : "false");
                    if (command == "held")
                        return std::string(table->IsHeld(locks::MakeLockKey(name.c_str())) ? "true" : "false");
                    table->Release(name.c_str());
                    return std::string("ok");
                });
            }
        } else if (command == "ids") {
            answer =
                std::to_string(platform::GetCurrentProcessId()) + " " + std::to_string(platform::GetCurrentThreadId());
        } else if (command == "hold-mutex") {
            heldMutex = platform::CreateMutexA(nullptr, false, mutexName);
            answer = heldMutex == nullptr ? "error open"
                                          : "held " + std::to_string(platform::WaitForSingleObject(heldMutex, 10000));
        } else if (command == "release-mutex") {
            bool const released = platform::ReleaseMutex(heldMutex);
            platform::CloseHandle(heldMutex);
            heldMutex = nullptr;
            answer = released ? "ok" : "error release";
        } else if (command == "open-objects") {
            objects.mutex = platform::CreateMutexA(nullptr, true, mutexName);
            bool const mutexNew = objects.mutex != nullptr && platform::GetLastError() != platform::kErrorAlreadyExists;
            bool const owned = objects.mutex != nullptr && platform::ReleaseMutex(objects.mutex);
            objects.section = platform::CreateFileMappingA(platform::kInvalidHandle, nullptr, platform::kPageReadWrite,
                                                           0, locks::kSectionSize, sectionName);
            bool const sectionNew =
                objects.section != nullptr && platform::GetLastError() != platform::kErrorAlreadyExists;
            if (objects.section != nullptr)
                objects.view =
                    platform::MapViewOfFile(objects.section, platform::kFileMapAllAccess, 0, 0, locks::kSectionSize);
            if (objects.mutex == nullptr || objects.view == nullptr)
                answer = "error open";
            else
                answer = std::to_string(mutexNew) + " " + std::to_string(owned) + " " + std::to_string(sectionNew) +
                         " " + std::to_string(NonZeroBytes(objects.view, locks::kSectionSize));
        } else if (command == "mark-objects") {
            if (objects.view != nullptr) static_cast<unsigned char*>(objects.view)[locks::kSectionSize - 1] = 0xFF;
            answer = objects.view != nullptr ? "ok" : "error not open";
        } else if (command == "close-objects") {
            closeObjects();
            answer = "ok";
        } else if (command == "stress") {
            int threads = 0, iterations = 0;
            std::string counters;
            words >> threads >> iterations >> counters;
            std::vector<std::string> names;
            while (words >> name) names.push_back(name);
            answer = noTable() || names.empty() ? "error usage"
                                                : Stress(*table, threads, iterations, counters.c_str(), names);
        } else if (command == "terminate-holder") {
            words >> name;
            answer = name.empty() ? "error usage" : TerminateHolder(sectionName, name);
        } else if (command == "destroy") {
            SharedLockTable::Destroy(table);
            table = nullptr;
            answer = "ok";
        } else if (command == "die") {
            // No signal: the first process of a PID namespace ignores a kill
            // from inside it. Ending without a word of clean-up is a crash
            // to everything it held.
            std::fflush(stdout);
            std::_Exit(9);
        } else if (command == "exit") {
            return end();
        } else {
            answer = "error command";
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    return end();
}
