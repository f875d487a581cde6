// The stand-in's driver and board behind the test driver's requests.
//
// The stand-in answers in the addresses of this process: its BARs, its DMA
// blocks and the pages it was asked to lock are this process's memory. Each
// request is therefore translated on its way: caller addresses in a request
// become the driver-side view of the same memory, and driver-side addresses
// in a reply become the caller's view (caller_memory.h), so the caller sees
// what a driver on hardware gives it, and the stand-in's records, sizes,
// errors and reply counts reach it unchanged.
//
// Host stores to BAR 0 land in the shared section without passing through
// the stand-in's device seam, so a watcher tells the board of every change
// of the registers it acts on (CaptureControl and each channel's
// DmaControl), and the board acts on the register as it then stands. A value
// that is stored and replaced again between two looks (a pulse) is not seen.
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/driver_protocol.h"
#include "board/registers.h"
#include "caller_memory.h"
#include "driver_bridge.h"
#include "platform/device.h"
#include "sim/inspection.h"
#include "sim/world_config.h"

namespace vemo_test_driver {
namespace {

namespace proto = board::proto;
namespace reg = board::reg;

constexpr char kParametersKey[] = "System\\CurrentControlSet\\Services\\vemotest\\Parameters";
// The board model's own bound, which BridgeInfo's count field is sized to.
constexpr std::uint32_t kMaxChannels = sim::kMaxDmaChannels;

std::FILE* logFile = nullptr;

void Log(char const* format, ...) {
    if (!logFile) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(logFile, format, args);
    va_end(args);
    std::fputc('\n', logFile);
    std::fflush(logFile);
}

std::string ParameterText(char const* name) {
    char value[1024] = {};
    DWORD size = sizeof value - 1;
    if (::RegGetValueA(HKEY_LOCAL_MACHINE, kParametersKey, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return {};
    return value;
}

// One opened file object: the stand-in's handle and the caller's memory.
struct Opening {
    std::uint32_t board = 0;
    platform::Handle device = platform::kInvalidHandle;
    HANDLE process = nullptr;
    unsigned long processId = 0;
    std::mutex mutex;
    // Driver-side blocks shown to the caller, by driver-side base, with the
    // number of replies that handed the caller an address in them.
    struct Shown {
        SharedView view;
        std::uint32_t uses;
    };
    std::map<std::uintptr_t, Shown> shown;
    // Locked buffers, by the first entry of the page list the stand-in gave.
    struct Locked {
        std::uint64_t firstBus;
        std::uint32_t count;
        AdoptedPages pages;
    };
    std::vector<Locked> locked;
    std::uintptr_t bar0 = 0;  // driver-side BAR 0 once mapped
};

// ---- BAR 0 watcher ---------------------------------------------------------------------------

struct Watched {
    std::uint32_t board;
    std::uintptr_t bar0;
    std::uint32_t uses;
    std::uint32_t last[1 + kMaxChannels];
};

std::mutex watchMutex;
std::vector<Watched>* watched = new std::vector<Watched>;

std::uint32_t WatchedOffset(std::uint32_t i) {
    return i == 0 ? reg::kCaptureControl : reg::DmaChannelOffset(i - 1, reg::kDmaControl);
}

std::uint32_t LoadRegister(std::uintptr_t bar0, std::uint32_t offset) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(bar0 + offset))
        .load(std::memory_order_acquire);
}

std::uint32_t ChannelsOf(std::uintptr_t bar0) {
    std::uint32_t n =
        (LoadRegister(bar0, reg::kBridgeInfo) >> reg::kBridgeChannelCountShift) & reg::kBridgeChannelCountMask;
    return n < kMaxChannels ? n : kMaxChannels;
}

// Hands the board every watched register whose value changed since the
// last look. watchMutex held.
void Poll(Watched& w) {
    std::uint32_t const registers = 1 + ChannelsOf(w.bar0);
    for (std::uint32_t i = 0; i < registers; ++i) {
        std::uint32_t const offset = WatchedOffset(i);
        if (LoadRegister(w.bar0, offset) == w.last[i]) continue;
        // The board acts on the register as it stands when it looks, so a
        // host store that lands meanwhile is taken, never overwritten.
        w.last[i] = sim::LandedStore(w.board, offset);
        Log("BAR 0 store %#x = %#x", offset, w.last[i]);
    }
}

void Watch() {
    for (;;) {
        {
            std::lock_guard lock(watchMutex);
            for (Watched& w : *watched) Poll(w);
        }
        ::Sleep(1);
    }
}

// The stores a caller made before its next request reach the board before
// that request does (a stop before the buffer's release, the stream switched
// off before the handle's close), as on hardware, where they are posted
// ahead of it.
void Flush(std::uintptr_t bar0) {
    if (bar0 == 0) return;
    std::lock_guard lock(watchMutex);
    for (Watched& w : *watched)
        if (w.bar0 == bar0) Poll(w);
}

void StartWatching(std::uint32_t board, std::uintptr_t bar0) {
    std::lock_guard lock(watchMutex);
    for (Watched& w : *watched)
        if (w.bar0 == bar0) {
            ++w.uses;
            return;
        }
    Watched w{board, bar0, 1, {}};
    for (std::uint32_t i = 0; i < 1 + kMaxChannels; ++i) w.last[i] = LoadRegister(bar0, WatchedOffset(i));
    watched->push_back(w);
}

void StopWatching(std::uintptr_t bar0) {
    std::lock_guard lock(watchMutex);
    for (auto it = watched->begin(); it != watched->end(); ++it)
        if (it->bar0 == bar0 && (Poll(*it), --it->uses == 0)) {
            watched->erase(it);
            return;
        }
}

// ---- address translation ---------------------------------------------------------------------

// The caller's address of driver-side `address`, showing its block to the
// caller first if needed; counts one use. 0 stays 0.
std::uint32_t ToCaller(Opening& o, std::uint64_t* address) {
    if (*address == 0) return 0;
    auto const a = static_cast<std::uintptr_t>(*address);
    auto it = o.shown.upper_bound(a);
    if (it != o.shown.begin()) {
        --it;
        if (a < it->first + it->second.view.size) {
            ++it->second.uses;
            *address = it->second.view.callerBase + (a - it->first);
            return 0;
        }
    }
    SharedView view;
    if (std::uint32_t error = ShowToCaller(o.process, a, &view)) return error;
    o.shown[view.driverBase] = {view, 1};
    *address = view.callerBase + (a - view.driverBase);
    return 0;
}

// The driver-side address of a caller address shown before; 0 when none.
std::uintptr_t ToDriver(Opening const& o, std::uint64_t address) {
    for (auto const& [base, s] : o.shown)
        if (address >= s.view.callerBase && address < s.view.callerBase + s.view.size)
            return base + static_cast<std::uintptr_t>(address - s.view.callerBase);
    return 0;
}

// One use of the block at driver-side `address` less; at none the caller's
// view goes.
void Release(Opening& o, std::uintptr_t address) {
    auto it = o.shown.upper_bound(address);
    if (it == o.shown.begin()) return;
    --it;
    if (address >= it->first + it->second.view.size) return;
    if (--it->second.uses == 0) {
        HideFromCaller(o.process, it->second.view);
        o.shown.erase(it);
    }
}

template <typename T>
T Record(void const* buffer) {
    T value;
    std::memcpy(&value, buffer, sizeof value);
    return value;
}

std::uint32_t Forward(Opening& o, std::uint32_t code, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                      std::uint32_t* returned) {
    if (platform::deviceCalls.DeviceIoControl(o.device, code, in, inSize, out, outSize, returned, nullptr)) return 0;
    return platform::GetLastError();
}

std::uint32_t Control(Opening& o, std::uint32_t code, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                      std::uint32_t* returned) {
    std::lock_guard lock(o.mutex);
    Flush(o.bar0);
    switch (code) {
        case proto::kVemoGetResourceInfo:
        case proto::kVemoUserModeAdd:
        case proto::kVemoUserModeRemove: {
            // The stand-in keeps the other BARs' addresses of the request as
            // sent, which are the caller's; it sets only those it maps itself.
            proto::ResourceInfo sent{};
            bool const mapping = code != proto::kVemoGetResourceInfo && inSize == sizeof sent;
            if (mapping) sent = Record<proto::ResourceInfo>(in);
            std::uint32_t const bar = sent.barIndex;
            if (code == proto::kVemoUserModeRemove && mapping && bar < proto::kBarCount) {
                std::uintptr_t const driverSide = ToDriver(o, sent.barUserAddress[bar]);
                if (std::uint32_t error = Forward(o, code, in, inSize, out, outSize, returned)) return error;
                if (driverSide != 0) {
                    if (bar == 0 && o.bar0 == driverSide) {
                        StopWatching(driverSide);
                        o.bar0 = 0;
                    }
                    Release(o, driverSide);
                }
                return 0;
            }
            if (std::uint32_t error = Forward(o, code, in, inSize, out, outSize, returned)) return error;
            if (outSize < sizeof(proto::ResourceInfo)) return 0;
            auto reply = Record<proto::ResourceInfo>(out);
            for (std::uint32_t b = 0; b < proto::kBarCount; ++b) {
                bool const own = code == proto::kVemoGetResourceInfo || b == bar;
                if (!own || reply.barUserAddress[b] == 0) continue;
                std::uintptr_t const driverSide = static_cast<std::uintptr_t>(reply.barUserAddress[b]);
                if (std::uint32_t error = ToCaller(o, &reply.barUserAddress[b])) return error;
                // Only a mapping keeps the caller's view; a query's use ends here.
                if (code == proto::kVemoGetResourceInfo) {
                    Release(o, driverSide);
                } else if (b == 0 && o.bar0 == 0) {
                    o.bar0 = driverSide;
                    StartWatching(o.board, driverSide);
                }
            }
            std::memcpy(out, &reply, sizeof reply);
            return 0;
        }
        case proto::kVemoLockPageList: {
            if (inSize != sizeof(proto::PageLockRequest) || !in)
                return Forward(o, code, in, inSize, out, outSize, returned);
            auto request = Record<proto::PageLockRequest>(in);
            if (request.userAddress == 0 || request.size == 0)
                return Forward(o, code, in, inSize, out, outSize, returned);
            AdoptedPages pages;
            if (std::uint32_t error = AdoptCallerPages(o.process, request.userAddress, request.size, &pages)) {
                Log("board %u: cannot share the caller's pages at %#llx (%u bytes): error %u", o.board,
                    static_cast<unsigned long long>(request.userAddress), request.size, error);
                return error;
            }
            proto::PageLockRequest translated = request;
            translated.userAddress = pages.driverBase + (request.userAddress - pages.callerBase);
            std::memcpy(in, &translated, sizeof translated);
            std::uint32_t const error = Forward(o, code, in, inSize, out, outSize, returned);
            if (error != 0) {
                ReturnCallerPages(o.process, pages);
                return error;
            }
            auto first = Record<proto::PageListEntry>(out);
            o.locked.push_back({first.busAddress, first.count, pages});
            return 0;
        }
        case proto::kVemoClearPageList: {
            std::uint32_t const error = Forward(o, code, in, inSize, out, outSize, returned);
            if (error != 0 || inSize < sizeof(proto::PageListEntry)) return error;
            auto first = Record<proto::PageListEntry>(in);
            for (auto it = o.locked.begin(); it != o.locked.end(); ++it)
                if (it->firstBus == first.busAddress && it->count == first.count) {
                    ReturnCallerPages(o.process, it->pages);
                    o.locked.erase(it);
                    break;
                }
            return 0;
        }
        case proto::kVemoAllocDmaMemory: {
            if (std::uint32_t error = Forward(o, code, in, inSize, out, outSize, returned)) return error;
            auto reply = Record<proto::DmaMemoryRecord>(out);
            if (std::uint32_t error = ToCaller(o, &reply.hostAddress)) return error;
            std::memcpy(out, &reply, sizeof reply);
            return 0;
        }
        case proto::kVemoFreeDmaMemory: {
            if (inSize != sizeof(proto::DmaMemoryRecord) || !in)
                return Forward(o, code, in, inSize, out, outSize, returned);
            auto request = Record<proto::DmaMemoryRecord>(in);
            std::uintptr_t const driverSide = ToDriver(o, request.hostAddress);
            if (driverSide != 0) {
                request.hostAddress = driverSide;
                std::memcpy(in, &request, sizeof request);
            }
            if (std::uint32_t error = Forward(o, code, in, inSize, out, outSize, returned)) return error;
            if (driverSide != 0) Release(o, driverSide);
            return 0;
        }
        default: return Forward(o, code, in, inSize, out, outSize, returned);
    }
}

// The stand-in's device path of board `board`, as its SetupAPI lists it.
std::string PathOf(std::uint32_t board) {
    platform::DeviceCalls const& d = platform::deviceCalls;
    platform::DevInfoSet set = d.SetupDiGetClassDevsA(&platform::kVemoInterfaceGuid, nullptr, nullptr,
                                                      platform::kDigcfPresent | platform::kDigcfDeviceInterface);
    if (set == platform::kInvalidHandle) return {};
    std::string path;
    platform::DeviceInterfaceData data{};
    data.cbSize = sizeof data;
    char detail[4 + 1024] = {};
    std::uint32_t const fixed = platform::kInterfaceDetailFixedSize;
    std::memcpy(detail, &fixed, sizeof fixed);
    if (d.SetupDiEnumDeviceInterfaces(set, nullptr, &platform::kVemoInterfaceGuid, board, &data) &&
        d.SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof detail, nullptr, nullptr))
        path = detail + platform::kInterfaceDetailPathOffset;
    d.SetupDiDestroyDeviceInfoList(set);
    return path;
}

}  // namespace
}  // namespace vemo_test_driver

using namespace vemo_test_driver;

// The stand-in's memory comes from SharedAlloc: the driver image is linked
// with these in place of platform::VirtualAlloc and platform::VirtualFree
// (ld --wrap), and the stand-in allocates nothing else that a caller sees.
extern "C" void* __wrap__ZN8platform12VirtualAllocEPvyjj(void*, std::size_t size, std::uint32_t, std::uint32_t) {
    return SharedAlloc(size);
}

extern "C" bool __wrap__ZN8platform11VirtualFreeEPvyj(void* address, std::size_t, std::uint32_t) {
    return SharedFree(address);
}

extern "C" unsigned long VemoBridgeStart(void) {
    std::string const log = ParameterText("Log");
    if (!log.empty()) logFile = std::fopen(log.c_str(), "a");
    std::string const path = ParameterText("World");
    sim::WorldConfig world;
    std::string error;
    if (path.empty()) {
        world = sim::DefaultWorld();
    } else if (!sim::LoadWorldFile(path, &world, &error)) {
        Log("cannot load the world %s: %s", path.c_str(), error.c_str());
        return ERROR_INVALID_PARAMETER;
    }
    if (!sim::SetWorld(world, &error)) {
        Log("the world %s does not hold together: %s", path.c_str(), error.c_str());
        return ERROR_INVALID_PARAMETER;
    }
    // Started here rather than at the first mapping, so that no request
    // waits for a thread's start-up in the middle of its work.
    std::thread(Watch).detach();
    Log("started with the world %s", path.empty() ? "(default)" : path.c_str());
    return 0;
}

extern "C" void* VemoBridgeOpen(unsigned long board, unsigned long processId, unsigned long* error) {
    std::string const path = PathOf(board);
    platform::Handle device =
        platform::deviceCalls.CreateFileA(path.c_str(), platform::kGenericRead | platform::kGenericWrite,
                                          platform::kFileShareRead | platform::kFileShareWrite, nullptr,
                                          platform::kOpenExisting, platform::kFileFlagOverlapped, nullptr);
    if (device == platform::kInvalidHandle) {
        *error = platform::GetLastError();
        return nullptr;
    }
    HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId);
    if (!process) {
        *error = ::GetLastError();
        Log("board %lu: cannot open the calling process %lu: error %lu", board, processId, *error);
        platform::deviceCalls.CloseHandle(device);
        return nullptr;
    }
    auto* o = new Opening;
    o->board = static_cast<std::uint32_t>(board);
    o->device = device;
    o->process = process;
    o->processId = processId;
    return o;
}

extern "C" unsigned long VemoBridgeControl(void* opening, unsigned long code, void* in, unsigned long inSize, void* out,
                                           unsigned long outSize, unsigned long* returned) {
    std::uint32_t count = 0;
    std::uint32_t const error =
        Control(*static_cast<Opening*>(opening), static_cast<std::uint32_t>(code), in,
                static_cast<std::uint32_t>(inSize), out, static_cast<std::uint32_t>(outSize), &count);
    *returned = count;
    return error;
}

extern "C" void VemoBridgeClose(void* opening) {
    std::unique_ptr<Opening> o(static_cast<Opening*>(opening));
    if (o->bar0 != 0) StopWatching(o->bar0);
    // The stand-in gives back what the handle still held (its pages, its DMA
    // blocks); the caller's views of them go with its process or its next
    // VirtualFree.
    platform::deviceCalls.CloseHandle(o->device);
    for (Opening::Locked const& l : o->locked) ReturnCallerPages(o->process, l.pages);
    ::CloseHandle(o->process);
    // What is still held once a handle has gone, also one whose process was
    // killed in the middle of a capture (wine closes a process's handles as
    // it ends): a test that knows no other handle is open expects nothing.
    sim::ResourceCounts const held = sim::Resources();
    std::vector<std::string> const anomalies = sim::Anomalies();
    Log("board %u: the handle of process %lu closed: %u handles, %u page locks, %u DMA blocks held, %zu anomalies",
        o->board, o->processId, held.handles, held.pageLocks, held.dmaBlocks, anomalies.size());
    for (std::string const& anomaly : anomalies) Log("anomaly: %s", anomaly.c_str());
}
