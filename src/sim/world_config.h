// The stand-in driver and board as a world a test or a tool describes.
//
// Everything behind the device seam (platform::deviceCalls) in the Linux
// build, the Windows test build and vemostream-sim.dll is one simulated
// world: a kernel driver (present or not, with a version), boards with their
// configuration space, BARs, register file, DMA engine and data source, and
// faults that make chosen device calls fail. The world comes from the JSON
// file named by VEMO_SIM_CONFIG, or from the embedded default, at the first
// device call; tests set one in-process with SetWorld. sim/inspection.h
// watches what the library did to it.
//
// Replacing the world ends every board thread and frees every simulated
// resource of the old one: the caller first closes what it opened (the
// library's CloseLibrary). Handles of the old world are refused afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace sim {

inline constexpr std::uint32_t kBarSlots = 6;
// The most DMA channels a board has: BridgeInfo counts them in four bits.
inline constexpr std::uint32_t kMaxDmaChannels = 15;

struct DriverConfig {
    bool present = true;
    std::uint32_t major = 3, minor = 8, revision = 0;
    // Bus address of DMA memory = host address + busOffset (page aligned,
    // non-zero, at most 2^62), so a host address handed to the board as a bus
    // address is caught. Locked pages lie scattered above busOffset + 2^47.
    std::uint64_t busOffset = 0x0000'1000'0000'0000ull;
    // Fixed remainder modulo 32 of every DMA memory block; empty: it varies
    // from one allocation to the next through 8, 0, 20, 28, 4, 16, 12, 24.
    std::optional<std::uint32_t> dmaMemoryShift;
    // Bytes of contiguous memory one page-list entry may describe (a multiple
    // of 4096); 4096 gives one entry per page. An entry is contiguous on the
    // bus, two entries never are.
    std::uint32_t pageEntryBytes = 4096;
    // Hostile page lists: a count field other than the real entry count, and
    // a first entry at bus address 0.
    std::optional<std::uint32_t> pageCountOverride;
    bool zeroFirstBusAddress = false;
};

struct BarConfig {
    bool present = false;
    std::uint64_t address = 0;  // bus address
    std::uint64_t size = 0;     // bytes, a power of two
    bool is64 = false;          // 64-bit memory BAR (takes the next slot too)
    bool prefetchable = false;
};

struct LinkConfig {
    std::uint32_t maxSpeed = 2;  // Max Link Speed code (1 2.5, 2 5.0, 3 8.0 GT/s)
    std::uint32_t maxWidth = 8;
    std::uint32_t speed = 2;           // Current Link Speed code
    std::uint32_t width = 8;           // Negotiated Link Width
    std::uint32_t speedVector = 0x06;  // Link Capabilities 2 (0: absent, a PCIe 1.x device)
};

enum class DataMode { Paced, Lossless };
// None: the engine completes descriptors and writes nothing into them, so
// the host side can be measured without the board's own fill.
enum class DataPattern { Counter, Random, Tone, None };

struct DataConfig {
    DataMode mode = DataMode::Paced;
    // Paced rate at bandwidth code 0; code c gives rateMBps * (200 - 10c) / 200
    // (MB = 10^6 bytes).
    double rateMBps = 200.0;
    DataPattern pattern = DataPattern::Counter;
    std::uint64_t seed = 1;
    // Tone: the complex tone amplitude x full scale x e^(2 pi i frequency n)
    // (frequency in cycles per complex sample n, so a positive one turns
    // counter-clockwise, Q a quarter turn behind I), as signed samples of
    // sampleBits (8, 10 or 16), laid out as the board interleaves its two
    // streams, I in stream A and Q in stream B, for the re-packing of that
    // width (modes 1, 2, 3) to turn back into I/Q pairs.
    std::uint32_t sampleBits = 16;
    double frequency = 1.0 / 16;
    double amplitude = 0.5;
    // Halves (counted from 0 since the channel started, halfBytes each) whose
    // completion raises the data error.
    std::vector<std::uint64_t> errorHalves;
    std::uint32_t halfBytes = 0x200000;
    // The board's FIFO in paced mode, in whole 16-byte words: the source's
    // words that find it full are lost, whether the host is late to hand
    // descriptors back or the link is slower than the source.
    std::uint32_t fifoBytes = 0x100000;
    // How far, in milliseconds, the board's thread may run behind the engine
    // it models before the board says so and accounts its FIFO at the
    // thread's own time. Tests whose subject is not the board's own timing
    // raise it, so that a starved machine cannot trip it.
    std::uint32_t maxLagMs = 100;
};

struct BoardConfig {
    // Identity. Empty: taken from a replayed configuration space when there
    // is one (bus, device and function from its title line), otherwise bus 3,
    // device 0, function 0, vendor 0x1556, device 0x1100, subsystem 0x1556
    // 0x0001, revision 1, class code 0x118000. A value given here is also
    // written over the replayed bytes, so every view of the board agrees.
    std::optional<std::uint32_t> bus, device, function;
    std::optional<std::uint32_t> vendorId, deviceId, subsystemVendorId, subsystemId, revision;
    std::optional<std::uint32_t> classCode;  // base class, subclass, programming interface
    std::uint32_t configFlags = 0;           // bit 0: disabled
    // Raw SetupAPI texts; empty: formed from the numbers above.
    std::string location, hardwareId, devicePath;
    std::uint32_t dmaChannels = 4;
    std::uint32_t resourceKind = 2;
    std::uint32_t headerType = 0;  // 0 or 1 (bits 0-6 of the header type byte)
    bool multiFunction = false;
    BarConfig bars[kBarSlots] = {{true, 0xF7E00000u, 0x10000, false, false}, {}, {}, {}, {}, {}};
    LinkConfig link;
    std::uint32_t maxPayloadSupported = 2;  // Max_Payload_Size encoding
    std::uint32_t maxPayloadNegotiated = 1;
    // A replayed configuration space ("lspci -xxx" text): its header, BARs and
    // capability list replace the synthesised ones; sizes of its BARs come
    // from barSizes (default 64 KiB each).
    std::string configSpaceText;
    std::uint64_t barSizes[kBarSlots] = {0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000};
    bool allOnes = false;                    // configuration reads and BAR reads answer all ones
    std::uint32_t bridgeInfo = 0x30010104u;  // bits 24-27 come from dmaChannels
    std::uint32_t bridgeInfo2 = 0x00A1B2C3u;
    // How long DmaStatus stays active after the engine stopped.
    std::uint32_t stopDelayMs = 0;
    DataConfig data;
};

// The calls a fault can fail, by their names.
enum class Call {
    VemoReadConfig,
    VemoGetResourceInfo,
    VemoAllocDmaMemory,
    VemoFreeDmaMemory,
    VemoLockPageList,
    VemoClearPageList,
    VemoGetDriverVersion,
    VemoUserModeAdd,
    VemoUserModeRemove,
    VemoCancelWait,
    SetupDiGetClassDevsA,
    SetupDiEnumDeviceInfo,
    SetupDiGetDeviceRegistryPropertyA,
    SetupDiEnumDeviceInterfaces,
    SetupDiGetDeviceInterfaceDetailA,
    SetupDiDestroyDeviceInfoList,
    CreateFileA,
    CloseHandle,
};
inline constexpr int kCallCount = 18;
char const* CallName(Call call);
std::optional<Call> CallByName(std::string_view name);
// The call of an I/O control code; empty for a code the driver does not know.
std::optional<Call> CallOfCode(std::uint32_t ioControlCode);

struct FaultConfig {
    Call call = Call::VemoReadConfig;
    std::uint32_t error = platform::kErrorGenFailure;
    // 0: every matching call fails; n: only the n-th matching call (1 = once).
    std::uint32_t nth = 0;
    std::optional<std::uint32_t> board;   // only calls about this board
    std::optional<std::uint32_t> offset;  // VemoReadConfig: only this offset
};

struct WorldConfig {
    DriverConfig driver;
    std::vector<BoardConfig> boards;
    std::vector<FaultConfig> faults;
};

// The embedded default: driver 3.8.0, one board of vendor 0x1556 at PCI bus 3,
// device 0, function 0 with 4 DMA channels, 5.0 GT/s on eight lanes, BAR 0
// mapped, a paced counting stream.
WorldConfig DefaultWorld();

// Parses a world description (JSON). Relative "configSpace" paths are taken
// from baseDir. On failure returns false with a message naming the key.
bool ParseWorld(std::string_view json, std::string const& baseDir, WorldConfig* out, std::string* error);
bool LoadWorldFile(std::string const& path, WorldConfig* out, std::string* error);

// Replaces the world. Fails (world unchanged) when the description does not
// hold together, for example a BAR 0 too small for the register file.
bool SetWorld(WorldConfig const& world, std::string* error = nullptr);
bool SetWorldJson(std::string_view json, std::string* error = nullptr);
// Drops the world; the next device call loads VEMO_SIM_CONFIG or the default.
void ResetWorld();

// Sets a world for the life of a test and drops it afterwards.
class ScopedWorld {
public:
    explicit ScopedWorld(WorldConfig const& world);
    explicit ScopedWorld(std::string_view json);
    ~ScopedWorld();
    ScopedWorld(ScopedWorld const&) = delete;
    ScopedWorld& operator=(ScopedWorld const&) = delete;
    bool ok() const { return error_.empty(); }
    std::string const& error() const { return error_; }

private:
    std::string error_;
};

// ---- configuration space ---------------------------------------------------------

struct ConfigSpace {
    std::uint8_t bytes[4096] = {};
    bool allOnes = false;
    // Bus, device and function from the dump's title line, when it had one.
    std::optional<std::uint32_t> bus, device, function;
    std::uint32_t Dword(std::uint32_t offset) const;
};

// Parses one device of "lspci -xxx" (or -xxxx) output: an optional title line
// "[dddd:]bb:dd.f text", then lines "off: b0 b1 ... b15" of 16 hex bytes at
// offsets that are multiples of 16 below 4096; bytes not given read 0.
bool ParseConfigDump(std::string_view text, ConfigSpace* out, std::string* error);
// The configuration space the board model answers with (false with a message
// when a replayed dump does not parse).
bool BuildConfigSpace(BoardConfig const& board, ConfigSpace* out, std::string* error);

// ---- the stream's content ------------------------------------------------------

// The stream's content: byte k of the stream since stream enable.
// Counter: 32-bit little-endian word n holds n. Random: 64-bit word m is
// RandomWord(seed, m), little-endian. The first form serves those two; the
// second every pattern of a board's data source, the tone included.
std::uint64_t RandomWord(std::uint64_t seed, std::uint64_t index);
void FillStream(DataPattern pattern, std::uint64_t seed, std::uint64_t streamOffset, std::uint8_t* out,
                std::size_t length);
void FillStream(DataConfig const& data, std::uint64_t streamOffset, std::uint8_t* out, std::size_t length);

// The tone's samples as the board delivers them, for checkers: group g of
// the stream (8 bytes for 8 and 16 bits, 16 for 10 bits) holds the complex
// samples ToneSamplesPerGroup x g and on; ToneSample gives sample n's I and
// Q as the signed integers the group holds.
std::size_t ToneGroupBytes(std::uint32_t sampleBits);
std::size_t ToneSamplesPerGroup(std::uint32_t sampleBits);
void ToneSample(DataConfig const& data, std::uint64_t n, std::int32_t& i, std::int32_t& q);

}  // namespace sim
