/*
 * Puts recording functions into the device call table; they note an access in one shared list and
 * hand it on to the entry they displaced. List, lock and displaced table are file-wide, so only
 * one log may exist at a time: a second would take the recorders for displaced entries, and they
 * would call themselves without end.
 */
#include "support/device_access_log.h"

namespace support {
namespace {

std::mutex logLock;
std::vector<DeviceAccess> accesses;
platform::DeviceCalls next;

void Record(bool write, unsigned width, void const volatile* address, std::uint64_t value) {
    std::lock_guard<std::mutex> guard(logLock);
    accesses.push_back({write, width, reinterpret_cast<std::uintptr_t>(address), value});
}

// Reads are passed on first, because the value to record is known only afterwards.
std::uint8_t Read8(void const volatile* a) {
    auto v = next.Read8(a);
    Record(false, 1, a, v);
    return v;
}
std::uint16_t Read16(void const volatile* a) {
    auto v = next.Read16(a);
    Record(false, 2, a, v);
    return v;
}
std::uint32_t Read32(void const volatile* a) {
    auto v = next.Read32(a);
    Record(false, 4, a, v);
    return v;
}
std::uint64_t Read64(void const volatile* a) {
    auto v = next.Read64(a);
    Record(false, 8, a, v);
    return v;
}
// Writes are recorded before being passed on.
void Write8(void volatile* a, std::uint8_t v) {
    Record(true, 1, a, v);
    next.Write8(a, v);
}
void Write16(void volatile* a, std::uint16_t v) {
    Record(true, 2, a, v);
    next.Write16(a, v);
}
void Write32(void volatile* a, std::uint32_t v) {
    Record(true, 4, a, v);
    next.Write32(a, v);
}
void Write64(void volatile* a, std::uint64_t v) {
    Record(true, 8, a, v);
    next.Write64(a, v);
}

}  // namespace

DeviceAccessLog::DeviceAccessLog() {
    // Must be filled before the entries are replaced, since the recorders call through it.
    next = override_.saved();
    {
        std::lock_guard<std::mutex> guard(logLock);
        accesses.clear();
    }
    platform::DeviceCalls& calls = override_.calls();
    calls.Read8 = Read8;
    calls.Read16 = Read16;
    calls.Read32 = Read32;
    calls.Read64 = Read64;
    calls.Write8 = Write8;
    calls.Write16 = Write16;
    calls.Write32 = Write32;
    calls.Write64 = Write64;
}

DeviceAccessLog::~DeviceAccessLog() = default;

// Swapping under the lock loses no access between copying and clearing. With base 0xF0000000,
// address 0xF0000010 becomes 0x10.
std::vector<DeviceAccess> DeviceAccessLog::Take(void const* base) {
    std::lock_guard<std::mutex> guard(logLock);
    std::vector<DeviceAccess> taken;
    taken.swap(accesses);
    for (DeviceAccess& a : taken) a.address -= reinterpret_cast<std::uintptr_t>(base);
    return taken;
}

// Take() empties the list, so the reads are discarded too.
std::vector<DeviceAccess> DeviceAccessLog::TakeWrites(void const* base) {
    std::vector<DeviceAccess> writes;
    for (DeviceAccess const& a : Take(base))
        if (a.write) writes.push_back(a);
    return writes;
}

}  // namespace support
