// World descriptions: the embedded default, the JSON form, and the checks
// that a description holds together.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "board/driver_protocol.h"
#include "sim/board_layout.h"

namespace sim {

namespace {

// One row of the call table: the enumerator, the text a world file uses for it, and the driver
// command code, which is 0 for the setup and file calls that have none.
struct CallInfo {
    Call call;
    char const* name;
    std::uint32_t code;  // 0: not a driver command
};

// The rows must stand in the order of the Call enumerators, because CallName uses the enumerator's
// value as the index. A row out of place would give CallName the wrong text, while CallByName and
// CallOfCode, which search the rows, would still answer correctly.
constexpr CallInfo kCalls[kCallCount] = {
    {Call::VemoReadConfig, "VemoReadConfig", board::proto::kVemoReadConfig},
    {Call::VemoGetResourceInfo, "VemoGetResourceInfo", board::proto::kVemoGetResourceInfo},
    {Call::VemoAllocDmaMemory, "VemoAllocDmaMemory", board::proto::kVemoAllocDmaMemory},
    {Call::VemoFreeDmaMemory, "VemoFreeDmaMemory", board::proto::kVemoFreeDmaMemory},
    {Call::VemoLockPageList, "VemoLockPageList", board::proto::kVemoLockPageList},
    {Call::VemoClearPageList, "VemoClearPageList", board::proto::kVemoClearPageList},
    {Call::VemoGetDriverVersion, "VemoGetDriverVersion", board::proto::kVemoGetDriverVersion},
    {Call::VemoUserModeAdd, "VemoUserModeAdd", board::proto::kVemoUserModeAdd},
    {Call::VemoUserModeRemove, "VemoUserModeRemove", board::proto::kVemoUserModeRemove},
    {Call::VemoCancelWait, "VemoCancelWait", board::proto::kVemoCancelWait},
    {Call::SetupDiGetClassDevsA, "SetupDiGetClassDevsA", 0},
    {Call::SetupDiEnumDeviceInfo, "SetupDiEnumDeviceInfo", 0},
    {Call::SetupDiGetDeviceRegistryPropertyA, "SetupDiGetDeviceRegistryPropertyA", 0},
    {Call::SetupDiEnumDeviceInterfaces, "SetupDiEnumDeviceInterfaces", 0},
    {Call::SetupDiGetDeviceInterfaceDetailA, "SetupDiGetDeviceInterfaceDetailA", 0},
    {Call::SetupDiDestroyDeviceInfoList, "SetupDiDestroyDeviceInfoList", 0},
    {Call::CreateFileA, "CreateFileA", 0},
    {Call::CloseHandle, "CloseHandle", 0},
};

using nlohmann::json;

// The board times its stream in 64-bit nanoseconds and counts it in 64-bit
// bytes. At the floor, with the slowest bandwidth code (a quarter of the
// rate), 132 GiB of stream take 5.7e17 ns, a sixteenth of that range; that
// is more than the board ever waits for at once (a FIFO of at most 4 GiB,
// and at most 8192 descriptors of at most 16 MiB looked ahead). Far lower
// rates overflow the conversion to time, and below about 7e-15 MB/s a single
// word takes longer than the whole range. At the ceiling, 2^64 bytes take
// almost six years.
// An hour: a board thread that far behind is lost, not late.
constexpr std::uint32_t kMaxLagMs = 3600000;
// Both bounds are inclusive: CheckWorld accepts exactly 0.001 and exactly 100000.
constexpr double kMinRateMBps = 1e-3;
constexpr double kMaxRateMBps = 1e5;
// The text serves two checks: ParseData gives it for a value that is no JSON number, CheckWorld
// for a number out of range, so both mistakes read the same to the user. The frequency and
// amplitude texts below are shared in the same way.
constexpr char kRateRange[] = "must be a number from 0.001 to 100000 (1 kB to 100 GB a second)";
constexpr char kSampleBitsRange[] = "must be 8, 10 or 16";
constexpr char kFrequencyRange[] = "must be a number of cycles per sample from -0.5 to 0.5";
constexpr char kAmplitudeRange[] = "must be a number above 0 and at most 1 (of full scale)";

// Reads one JSON object with a fixed set of keys; every error names the key
// by its path, e.g. boards[0].data.mode.
class Reader {
public:
    // The Reader keeps the pointer and writes through it later, so the string must outlive it. It
    // must also start empty, since Fail takes a non-empty string as a failure already recorded.
    explicit Reader(std::string* error) : error_(error) {}

    // The first failure wins: once a message is recorded, later ones are dropped. The result is
    // false in either case, so callers can write "return Fail(...)".
    bool Fail(std::string const& path, std::string const& what) {
        if (error_->empty()) *error_ = path + ": " + what;
        return false;
    }

    // Refusing unknown keys turns a misspelt key into an error; otherwise it would be skipped and
    // the default used silently. Missing keys pass here, so a key that is required needs its own
    // check, as in ParseFault.
    bool Object(json const& j, std::string const& path, std::set<std::string> const& keys) {
        if (!j.is_object()) return Fail(path, "must be an object");
        for (auto it = j.begin(); it != j.end(); ++it)
            if (!keys.count(it.key())) return Fail(Join(path, it.key()), "unknown key");
        return true;
    }

    // A whole number given as a JSON number or as a text ("0x1556", "42").
    bool Number(json const& j, std::string const& path, std::uint64_t max, std::uint64_t& out) {
        // This test has to come before is_number_integer, which is true for unsigned numbers too
        // and would refuse them as negative.
        if (j.is_number_unsigned()) {
            out = j.get<std::uint64_t>();
        } else if (j.is_number_integer()) {
            // The parser stores a whole number without a minus sign as unsigned, so what reaches
            // this branch was written with one.
            return Fail(path, "must not be negative");
        } else if (j.is_string()) {
            std::string const& text = j.get_ref<std::string const&>();
            // The size test leaves a bare "0x" out of the hexadecimal form; it is then read as
            // decimal and refused at the x. Leading zeros have no meaning of their own: "010" is
            // ten.
            bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
            std::size_t start = hex ? 2 : 0;
            // Catches the empty text, which would otherwise skip the loop and pass as 0.
            if (text.size() == start) return Fail(path, "is not a number");
            std::uint64_t value = 0;
            for (std::size_t i = start; i < text.size(); ++i) {
                char c = text[i];
                int digit = c >= '0' && c <= '9'          ? c - '0'
                            : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                          : -1;
                if (digit < 0) return Fail(path, "is not a number");
                std::uint64_t base = hex ? 16 : 10;
                // Tests for overflow before the multiplication, as the wrapped result could not be
                // told from a good one. For decimal 18446744073709551615 the last step has value
                // 1844674407370955161 and digit 5, and (max - 5) / 10 is that same value, so it
                // passes; with digit 6 the quotient is one less and the text is refused.
                if (value > (~std::uint64_t{0} - static_cast<std::uint64_t>(digit)) / base)
                    return Fail(path, "is too large");
                value = value * base + static_cast<std::uint64_t>(digit);
            }
            out = value;
        } else {
            // Numbers with a fraction or exponent end here, even 1.0 or 1e3, and so do whole
            // numbers beyond 64 bits, which the parser keeps as floating point.
            return Fail(path, "must be a whole number or a text holding one");
        }
        // By now out already holds the value that is too large. Field passes a local variable, so
        // its own target stays untouched on failure.
        if (out > max) return Fail(path, "is larger than " + std::to_string(max));
        return true;
    }

    // Reads a whole number under a key that may be missing; a missing key is a success that leaves
    // out, and so the default in the configuration, as it was. The cast to T does not check
    // anything, so max must be a value T can hold.
    template <typename T>
    bool Field(json const& j, char const* key, std::string const& path, std::uint64_t max, T& out) {
        if (!j.contains(key)) return true;
        std::uint64_t value = 0;
        if (!Number(j[key], Join(path, key), max, value)) return false;
        out = static_cast<T>(value);
        return true;
    }

    // Like Field, but the target stays without a value when the key is missing, so later code can
    // tell "not given" from a given 0. Reading into a plain T first means a failed read does not
    // set the optional.
    template <typename T>
    bool Optional(json const& j, char const* key, std::string const& path, std::uint64_t max, std::optional<T>& out) {
        if (!j.contains(key)) return true;
        T value{};
        if (!Field(j, key, path, max, value)) return false;
        out = value;
        return true;
    }

    // Takes the JSON words true and false and nothing else; 1 or "true" is an error. A missing key
    // keeps the default.
    bool Bool(json const& j, char const* key, std::string const& path, bool& out) {
        if (!j.contains(key)) return true;
        if (!j[key].is_boolean()) return Fail(Join(path, key), "must be true or false");
        out = j[key].get<bool>();
        return true;
    }

    bool Text(json const& j, char const* key, std::string const& path, std::string& out) {
        if (!j.contains(key)) return true;
        if (!j[key].is_string()) return Fail(Join(path, key), "must be a text");
        out = j[key].get<std::string>();
        return true;
    }

    // The empty path stands for the top level and gets no dot: Join("", "boards") is "boards",
    // Join("boards[0]", "data") is "boards[0].data".
    static std::string Join(std::string const& path, std::string const& key) {
        return path.empty() ? key : path + "." + key;
    }
    static std::string Index(std::string const& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

private:
    std::string* error_;
};

// Watches the parser for a key given twice in one object, which the parser
// would let the later value win silently; remembers the first by its path.
class DuplicateKeys {
public:
    // The callback holds a pointer to this object, so the object must live until the parse is
    // over. It returns true for each event, which tells the parser to keep the value: it observes
    // and changes nothing in the result.
    json::parser_callback_t Callback() {
        return [this](int, json::parse_event_t event, json& parsed) {
            using E = json::parse_event_t;
            switch (event) {
                case E::object_start: frames_.push_back({true}); break;
                case E::array_start: frames_.push_back({false}); break;
                case E::key: Key(parsed.get_ref<std::string const&>()); break;
                case E::object_end:
                case E::array_end:
                    // The closed object or list has to be popped before Counted runs, because it
                    // is itself an entry of the list around it. The other way round, Counted would
                    // advance the frame that is about to go, and later paths would name the wrong
                    // index.
                    if (!frames_.empty()) frames_.pop_back();
                    Counted();
                    break;
                case E::value: Counted(); break;
            }
            return true;
        };
    }
    // Empty when every key was given once.
    std::string const& first() const { return first_; }

private:
    // One open object or list on the way down to where the parser stands; the innermost is at the
    // back of frames_.
    struct Frame {
        bool object;
        std::set<std::string> keys = {};
        std::string key = {};   // object: the key being read
        std::size_t index = 0;  // list: the entry being read
    };

    void Key(std::string const& key) {
        if (frames_.empty()) return;
        // A failed insert means the key was seen before in this same object. The same key in a
        // sibling or nested object has another frame and does not count.
        if (!frames_.back().keys.insert(key).second && first_.empty()) {
            std::string path;
            // Builds the path from the enclosing frames and leaves out the last, which is the
            // object holding the repeated key. For a second "mode" in the first board's data the
            // frames give "boards", "boards[0]", "boards[0].data", and the key makes it
            // "boards[0].data.mode".
            for (std::size_t i = 0; i + 1 < frames_.size(); ++i)
                path = frames_[i].object ? Reader::Join(path, frames_[i].key) : Reader::Index(path, frames_[i].index);
            first_ = Reader::Join(path, key);
        }
        frames_.back().key = key;
    }
    // An entry of the enclosing list is complete.
    void Counted() {
        // The index goes up when an entry ends, so while an entry is being read it is that entry's
        // number, counted from 0. Values inside an object do not count, as their path uses the
        // key.
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }

    std::vector<Frame> frames_;
    std::string first_;
};

bool ParseVersion(std::string const& text, DriverConfig& driver) {
    std::uint64_t parts[3] = {};
    int count = 0;
    std::size_t i = 0;
    while (count < 3) {
        std::size_t start = i;
        std::uint64_t value = 0;
        // Ten digits are enough for 4294967295 and cannot overflow 64 bits, so the range test
        // below sees the true value. An eleventh digit is left unread and then fails where a dot
        // or the end of the text is expected.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 10)
            value = value * 10 + static_cast<std::uint64_t>(text[i++] - '0');
        // i == start means no digit was read, as in "1..2" or an empty text.
        if (i == start || value > 0xFFFFFFFFull) return false;
        parts[count++] = value;
        if (count < 3) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    driver.major = static_cast<std::uint32_t>(parts[0]);
    driver.minor = static_cast<std::uint32_t>(parts[1]);
    driver.revision = static_cast<std::uint32_t>(parts[2]);
    return true;
}

// The most a world file and a replayed dump may hold. A dump of all 4 KiB of
// a configuration space, as lspci -xxxx prints it, takes about 14 KB; a
// world describes a few boards. Anything longer is a mistake, or a device
// such as /dev/zero that never ends, and is refused instead of read on.
constexpr std::size_t kWorldFileLimit = 16u << 20;
constexpr std::size_t kDumpFileLimit = 64u << 10;

// TooLarge is kept apart from Unreadable so that the caller can name the limit in its message.
enum class FileRead { Ok, Unreadable, TooLarge };

// Reads at most `limit` bytes, and one more to tell a file that holds more.
// Plain C file reading: the stand-in goes inside vemostream-sim.dll, which
// should not pull in the iostream machinery and its load-time initialisers.
FileRead ReadFile(std::string const& path, std::size_t limit, std::string& out) {
    // Binary mode keeps Windows from translating line ends or stopping at a Ctrl-Z, so the size
    // compared with the limit is the file's own.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return FileRead::Unreadable;
    out.clear();
    char chunk[4096];
    std::size_t got = 0;
    // The loop may fill out to limit + 1 bytes, which is the sign of a file that is too large.
    // With a 65536 byte limit, sixteen full chunks reach the limit, the next read asks for
    // min(4096, 1) = 1 byte, and getting it ends the loop at 65537. The loop condition comes
    // first, so the subtraction cannot wrap.
    while (out.size() <= limit &&
           (got = std::fread(chunk, 1, std::min(sizeof chunk, limit + 1 - out.size()), file)) > 0)
        out.append(chunk, got);
    // fread answers 0 both at the end of the file and on an error, so the error flag decides, and
    // it has to be read before fclose ends the stream.
    bool const failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return FileRead::Unreadable;
    return out.size() > limit ? FileRead::TooLarge : FileRead::Ok;
}

std::string TooLargeText(std::string const& path, std::size_t limit, char const* what) {
    // The shifts drop any remainder, so the text is exact for limits that are whole units: 16 <<
    // 20 gives "16 MiB" and 64 << 10 gives "64 KiB".
    std::string const amount =
        limit >= (1u << 20) ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit >> 10) + " KiB";
    return path + " holds more than " + amount + ", more than " + what + " takes";
}

// Keeps the trailing separator so that a file name can be appended directly: "worlds/lab.json"
// gives "worlds/". A path without a separator gives an empty text, and names then resolve against
// the working directory.
std::string Directory(std::string const& path) {
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Both kinds of slash and a drive prefix count on every platform. "C:dump.txt" counts as well,
// since putting a directory in front of a drive letter would make no usable path.
bool IsAbsolute(std::string const& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

// Fills d from the keys that are given and leaves the rest at their defaults. The limits here are
// those of the field widths: a dmaMemoryShift of 40 passes and is refused later by CheckWorld.
bool ParseDriver(Reader& r, json const& j, DriverConfig& d) {
    std::string const p = "driver";
    if (!r.Object(j, p,
                  {"present", "version", "busOffset", "dmaMemoryShift", "pageEntryBytes", "pageCountOverride",
                   "zeroFirstBusAddress"}))
        return false;
    if (!r.Bool(j, "present", p, d.present)) return false;
    if (j.contains("version")) {
        if (!j["version"].is_string() || !ParseVersion(j["version"].get<std::string>(), d))
            return r.Fail(p + ".version", "must be a text \"major.minor.revision\" of three numbers up to 4294967295");
    }
    return r.Field(j, "busOffset", p, ~std::uint64_t{0}, d.busOffset) &&
           r.Optional(j, "dmaMemoryShift", p, 0xFFFFFFFFu, d.dmaMemoryShift) &&
           r.Field(j, "pageEntryBytes", p, 0xFFFFFFFFu, d.pageEntryBytes) &&
           r.Optional(j, "pageCountOverride", p, 0xFFFFFFFFu, d.pageCountOverride) &&
           r.Bool(j, "zeroFirstBusAddress", p, d.zeroFirstBusAddress);
}

bool ParseData(Reader& r, json const& j, std::string const& p, DataConfig& d) {
    if (!r.Object(j, p,
                  {"mode", "rateMBps", "pattern", "seed", "errorHalves", "halfBytes", "fifoBytes", "maxLagMs",
                   "sampleBits", "frequency", "amplitude"}))
        return false;
    if (j.contains("mode")) {
        json const& m = j["mode"];
        // Comparing a JSON value with a text is simply false when the value is of another type, so
        // a number or null falls through to the error without a type check of its own.
        if (m == "paced")
            d.mode = DataMode::Paced;
        else if (m == "lossless")
            d.mode = DataMode::Lossless;
        else
            return r.Fail(p + ".mode", "must be \"paced\" or \"lossless\"");
    }
    if (j.contains("rateMBps")) {
        // Whole numbers such as 400 are accepted too; the range is left to CheckWorld.
        if (!j["rateMBps"].is_number()) return r.Fail(p + ".rateMBps", kRateRange);
        d.rateMBps = j["rateMBps"].get<double>();
    }
    // The pattern has to be settled before the tone's keys are looked at, because the check below
    // goes by d.pattern. If the key is missing, that check uses the default pattern.
    if (j.contains("pattern")) {
        json const& m = j["pattern"];
        if (m == "counter")
            d.pattern = DataPattern::Counter;
        else if (m == "random")
            d.pattern = DataPattern::Random;
        else if (m == "tone")
            d.pattern = DataPattern::Tone;
        else if (m == "none")
            d.pattern = DataPattern::None;
        else
            return r.Fail(p + ".pattern", "must be \"counter\", \"random\", \"tone\" or \"none\"");
    }
    // The tone's keys shape nothing else, so giving one to another pattern
    // is a mistake to point out, not to ignore.
    for (char const* key : {"sampleBits", "frequency", "amplitude"})
        if (j.contains(key) && d.pattern != DataPattern::Tone)
            return r.Fail(Reader::Join(p, key), "belongs to \"pattern\": \"tone\" only");
    if (!r.Field(j, "sampleBits", p, 0xFFFFFFFFu, d.sampleBits)) return false;
    if (j.contains("frequency")) {
        if (!j["frequency"].is_number()) return r.Fail(p + ".frequency", kFrequencyRange);
        d.frequency = j["frequency"].get<double>();
    }
    if (j.contains("amplitude")) {
        if (!j["amplitude"].is_number()) return r.Fail(p + ".amplitude", kAmplitudeRange);
        d.amplitude = j["amplitude"].get<double>();
    }
    if (j.contains("errorHalves")) {
        if (!j["errorHalves"].is_array()) return r.Fail(p + ".errorHalves", "must be a list of half numbers");
        // A given list replaces the default one and does not add to it; an empty list therefore
        // means no error halves.
        d.errorHalves.clear();
        for (std::size_t i = 0; i < j["errorHalves"].size(); ++i) {
            std::uint64_t half = 0;
            if (!r.Number(j["errorHalves"][i], Reader::Index(p + ".errorHalves", i), ~std::uint64_t{0}, half))
                return false;
            d.errorHalves.push_back(half);
        }
    }
    // A zero halfBytes or maxLagMs still passes here, as it fits the field; CheckWorld refuses it.
    return r.Field(j, "seed", p, ~std::uint64_t{0}, d.seed) && r.Field(j, "halfBytes", p, 0xFFFFFFFFu, d.halfBytes) &&
           r.Field(j, "fifoBytes", p, 0xFFFFFFFFu, d.fifoBytes) && r.Field(j, "maxLagMs", p, 0xFFFFFFFFu, d.maxLagMs);
}

// A board is described either by its own keys or by a replayed configuration space, whose file is
// read here into b.configSpaceText. The conflicts between the two forms are settled first, so the
// long chain of fields below need not know which form it reads. On failure b may be partly filled,
// and the caller drops the world it belongs to.
bool ParseBoard(Reader& r, json const& j, std::string const& p, std::string const& baseDir, BoardConfig& b) {
    if (!r.Object(j, p,
                  {"bus",
                   "device",
                   "function",
                   "vendorId",
                   "deviceId",
                   "subsystemVendorId",
                   "subsystemId",
                   "revision",
                   "classCode",
                   "disabled",
                   "configFlags",
                   "location",
                   "hardwareId",
                   "devicePath",
                   "dmaChannels",
                   "resourceKind",
                   "headerType",
                   "multiFunction",
                   "bars",
                   "link",
                   "maxPayloadSupported",
                   "maxPayloadNegotiated",
                   "configSpace",
                   "barSizes",
                   "allOnes",
                   "bridgeInfo",
                   "bridgeInfo2",
                   "stopDelayMs",
                   "data"}))
        return false;
    if (j.contains("configSpace")) {
        // These keys would state a second time what the dump already holds, and the two could
        // disagree.
        for (char const* key :
             {"bars", "link", "headerType", "multiFunction", "maxPayloadSupported", "maxPayloadNegotiated"})
            if (j.contains(key))
                return r.Fail(Reader::Join(p, key), "comes from the replayed configSpace; leave it out");
        std::string file;
        if (!r.Text(j, "configSpace", p, file)) return false;
        // A relative name is taken from the directory of the world file, not from the working
        // directory, so a world and its dumps can be moved together.
        std::string path = IsAbsolute(file) ? file : baseDir + file;
        FileRead const read = ReadFile(path, kDumpFileLimit, b.configSpaceText);
        if (read == FileRead::TooLarge)
            return r.Fail(p + ".configSpace",
                          TooLargeText(path, kDumpFileLimit, "the dump of a 4 KiB configuration space"));
        // An empty file is refused along with an unreadable one, so a configSpace key that passes
        // has left some text behind.
        if (read != FileRead::Ok || b.configSpaceText.empty()) return r.Fail(p + ".configSpace", "cannot read " + path);
    } else if (j.contains("barSizes")) {
        return r.Fail(p + ".barSizes", "sizes the BARs of a replayed configSpace; give sizes in bars instead");
    }
    // Held in a local because it has no field of its own: it becomes a bit of configFlags once
    // that field has been read.
    bool disabled = false;
    // The limits are the widths PCI gives these numbers: 8 bits of bus, 5 of device, 3 of
    // function, 16 for the IDs and 24 for the class code. The chain stops at the first key that
    // fails.
    if (!r.Optional(j, "bus", p, 0xFF, b.bus) || !r.Optional(j, "device", p, 0x1F, b.device) ||
        !r.Optional(j, "function", p, 7, b.function) || !r.Optional(j, "vendorId", p, 0xFFFF, b.vendorId) ||
        !r.Optional(j, "deviceId", p, 0xFFFF, b.deviceId) ||
        !r.Optional(j, "subsystemVendorId", p, 0xFFFF, b.subsystemVendorId) ||
        !r.Optional(j, "subsystemId", p, 0xFFFF, b.subsystemId) || !r.Optional(j, "revision", p, 0xFF, b.revision) ||
        !r.Optional(j, "classCode", p, 0xFFFFFF, b.classCode) || !r.Bool(j, "disabled", p, disabled) ||
        !r.Field(j, "configFlags", p, 0xFFFFFFFFu, b.configFlags) || !r.Text(j, "location", p, b.location) ||
        !r.Text(j, "hardwareId", p, b.hardwareId) || !r.Text(j, "devicePath", p, b.devicePath) ||
        !r.Field(j, "dmaChannels", p, 0xFFFFFFFFu, b.dmaChannels) ||
        !r.Field(j, "resourceKind", p, 0xFFFFFFFFu, b.resourceKind) || !r.Field(j, "headerType", p, 1, b.headerType) ||
        !r.Bool(j, "multiFunction", p, b.multiFunction) ||
        !r.Field(j, "maxPayloadSupported", p, 7, b.maxPayloadSupported) ||
        !r.Field(j, "maxPayloadNegotiated", p, 7, b.maxPayloadNegotiated) || !r.Bool(j, "allOnes", p, b.allOnes) ||
        !r.Field(j, "bridgeInfo", p, 0xFFFFFFFFu, b.bridgeInfo) ||
        !r.Field(j, "bridgeInfo2", p, 0xFFFFFFFFu, b.bridgeInfo2) ||
        !r.Field(j, "stopDelayMs", p, 60000, b.stopDelayMs))
        return false;
    // Has to follow the read of configFlags, which would otherwise overwrite the bit.
    // "configFlags": 4 with "disabled": true gives 5, while "disabled": false does not clear a bit
    // that configFlags set.
    if (disabled) b.configFlags |= 1;
    if (j.contains("bars")) {
        std::string const bp = p + ".bars";
        if (!j["bars"].is_array()) return r.Fail(bp, "must be a list of BARs");
        // A bars list replaces the default BARs as a whole, so a slot the list does not name is
        // absent. The reset also makes present usable below as the mark of a slot already given.
        for (BarConfig& bar : b.bars) bar = BarConfig{};
        for (std::size_t i = 0; i < j["bars"].size(); ++i) {
            json const& e = j["bars"][i];
            std::string const ep = Reader::Index(bp, i);
            if (!r.Object(e, ep, {"index", "address", "size", "is64", "prefetchable"})) return false;
            // Field takes a missing key as a success, so the required keys need this check;
            // without it an entry with no index would quietly describe BAR 0.
            if (!e.contains("index") || !e.contains("address") || !e.contains("size"))
                return r.Fail(ep, "needs index, address and size");
            std::uint32_t index = 0;
            // The limit of kBarSlots - 1 is what keeps the subscript below inside b.bars.
            if (!r.Field(e, "index", ep, kBarSlots - 1, index)) return false;
            BarConfig& bar = b.bars[index];
            if (bar.present) return r.Fail(ep + ".index", "names a BAR given twice");
            bar.present = true;
            if (!r.Field(e, "address", ep, ~std::uint64_t{0}, bar.address) ||
                !r.Field(e, "size", ep, ~std::uint64_t{0}, bar.size) || !r.Bool(e, "is64", ep, bar.is64) ||
                !r.Bool(e, "prefetchable", ep, bar.prefetchable))
                return false;
        }
    }
    if (j.contains("link")) {
        json const& l = j["link"];
        std::string const lp = p + ".link";
        // 15 and 63 are the largest values of the 4-bit speed and 6-bit width fields in the PCI
        // Express link registers.
        if (!r.Object(l, lp, {"maxSpeed", "maxWidth", "speed", "width", "speedVector"}) ||
            !r.Field(l, "maxSpeed", lp, 15, b.link.maxSpeed) || !r.Field(l, "maxWidth", lp, 63, b.link.maxWidth) ||
            !r.Field(l, "speed", lp, 15, b.link.speed) || !r.Field(l, "width", lp, 63, b.link.width) ||
            !r.Field(l, "speedVector", lp, 0xFFFFFFFFu, b.link.speedVector))
            return false;
    }
    if (j.contains("barSizes")) {
        // The length is checked before the loop because the position in the list is the BAR's
        // number and indexes b.barSizes directly. A shorter list leaves the later slots as they
        // were.
        if (!j["barSizes"].is_array() || j["barSizes"].size() > kBarSlots)
            return r.Fail(p + ".barSizes", "must be a list of up to six sizes");
        for (std::size_t i = 0; i < j["barSizes"].size(); ++i)
            if (!r.Number(j["barSizes"][i], Reader::Index(p + ".barSizes", i), ~std::uint64_t{0}, b.barSizes[i]))
                return false;
    }
    if (j.contains("data") && !ParseData(r, j["data"], p + ".data", b.data)) return false;
    return true;
}

// Unlike most keys elsewhere, command and error are required: a fault without them would have no
// call to hit or no code to report. The other keys are optional.
bool ParseFault(Reader& r, json const& j, std::string const& p, FaultConfig& f) {
    if (!r.Object(j, p, {"command", "error", "when", "board", "offset"})) return false;
    if (!j.contains("command") || !j["command"].is_string()) return r.Fail(p + ".command", "must name a call");
    auto call = CallByName(j["command"].get<std::string>());
    if (!call) return r.Fail(p + ".command", "names no call the stand-in answers");
    f.call = *call;
    if (!j.contains("error")) return r.Fail(p + ".error", "must give the Windows error code");
    if (!r.Field(j, "error", p, 0xFFFFFFFFu, f.error)) return false;
    if (j.contains("when")) {
        // "always" is stored as 0 and "once" as 1, the same as the number 1. A given 0 is refused,
        // because it would otherwise silently mean "always".
        json const& w = j["when"];
        if (w == "always")
            f.nth = 0;
        else if (w == "once")
            f.nth = 1;
        else if (w.is_number_unsigned() && w.get<std::uint64_t>() >= 1 && w.get<std::uint64_t>() <= 0xFFFFFFFFu)
            f.nth = w.get<std::uint32_t>();
        else
            return r.Fail(p + ".when", "must be \"always\", \"once\" or the number of the call that fails (1, 2, ...)");
    }
    // The offset limit of 0xFFF is the last byte of a 4 KiB configuration space.
    return r.Optional(j, "board", p, 0xFFFFFFFFu, f.board) && r.Optional(j, "offset", p, 0xFFF, f.offset);
}

}  // namespace

// Indexes without a range check, so call must be one of the enumerators in the table. The text is
// a literal and stays valid for the life of the program.
char const* CallName(Call call) { return kCalls[static_cast<int>(call)].name; }

// The match is exact, including case; an unknown name gives no value, which ParseFault turns into
// an error.
std::optional<Call> CallByName(std::string_view name) {
    for (CallInfo const& c : kCalls)
        if (name == c.name) return c.call;
    return std::nullopt;
}

std::optional<Call> CallOfCode(std::uint32_t code) {
    // Rows with code 0 are skipped, so looking up 0 finds nothing; without that test it would
    // answer SetupDiGetClassDevsA, the first row that has no command.
    for (CallInfo const& c : kCalls)
        if (c.code != 0 && c.code == code) return c.call;
    return std::nullopt;
}

// One board with default settings. ParseWorld does not build on this: a text without a boards key
// adds no board.
WorldConfig DefaultWorld() {
    WorldConfig world;
    world.boards.emplace_back();
    return world;
}

// Works in stages, each run only if the one before passed: syntax, repeated keys, the sections,
// then CheckWorld. The result is built in a local and moved to *out at the very end, so a failure
// leaves the caller's world unchanged. error may be null.
bool ParseWorld(std::string_view text, std::string const& baseDir, WorldConfig* out, std::string* error) {
    std::string message;
    DuplicateKeys duplicates;
    // The final false turns exceptions off: broken text comes back as a discarded value, without a
    // reason. The callback notes repeated keys during this same pass.
    json j = json::parse(text.begin(), text.end(), duplicates.Callback(), false);
    if (j.is_discarded()) {
        // Parse again with exceptions off the hot path to learn where it broke.
        // Not only a syntax error is thrown then: a number too large for any
        // type comes as out_of_range, and it must not escape into the host.
        try {
            // Expected to throw, which is how the reason is obtained; the value itself is not
            // used.
            [[maybe_unused]] json again = json::parse(text.begin(), text.end());
        } catch (json::exception const& e) {
            message = e.what();
        }
        if (error) *error = "not valid JSON: " + message;
        return false;
    }
    Reader r(&message);
    WorldConfig world;
    // Repeated keys are reported before anything else, since j now holds just the last value given
    // and further checks would judge only part of what the file says.
    bool ok = duplicates.first().empty() || r.Fail(duplicates.first(), "is given twice");
    ok = ok && r.Object(j, "world", {"driver", "boards", "faults"});
    if (ok && j.contains("driver")) ok = ParseDriver(r, j["driver"], world.driver);
    if (ok && j.contains("boards")) {
        if (!j["boards"].is_array()) {
            ok = r.Fail("boards", "must be a list of boards");
        } else {
            for (std::size_t i = 0; ok && i < j["boards"].size(); ++i) {
                // The new board supplies the defaults that ParseBoard overwrites key by key. ok in
                // the loop condition stops at the first bad board, so later entries are not read
                // and their dump files not opened.
                world.boards.emplace_back();
                ok = ParseBoard(r, j["boards"][i], Reader::Index("boards", i), baseDir, world.boards.back());
            }
        }
    }
    if (ok && j.contains("faults")) {
        if (!j["faults"].is_array()) {
            ok = r.Fail("faults", "must be a list of faults");
        } else {
            for (std::size_t i = 0; ok && i < j["faults"].size(); ++i) {
                world.faults.emplace_back();
                ok = ParseFault(r, j["faults"][i], Reader::Index("faults", i), world.faults.back());
            }
        }
    }
    // Runs only when nothing has failed yet, so the message it writes does not replace one from
    // the Reader.
    if (ok) ok = detail::CheckWorld(world, &message);
    if (!ok) {
        if (error) *error = message;
        return false;
    }
    *out = std::move(world);
    return true;
}

// Passes the file's own directory to ParseWorld as the base for configSpace names.
bool LoadWorldFile(std::string const& path, WorldConfig* out, std::string* error) {
    std::string text;
    FileRead const read = ReadFile(path, kWorldFileLimit, text);
    if (read != FileRead::Ok) {
        if (error)
            *error = read == FileRead::TooLarge ? TooLargeText(path, kWorldFileLimit, "a world description")
                                                : "cannot read " + path;
        return false;
    }
    // A separate text lets the file's path be put in front, as in "lab.json:
    // boards[0].data.pattern: must be ...", and gives ParseWorld a place to write even when error
    // is null.
    std::string why;
    if (!ParseWorld(text, Directory(path), out, &why)) {
        if (error) *error = path + ": " + why;
        return false;
    }
    return true;
}

namespace detail {

// Every rule a world must keep, whether it came from JSON or was built in
// code, is checked here and only here; the parser checks only what JSON can
// get wrong (a key's spelling, type and presence, and a number's width).
// Where a rule bounds one key, the words are the parser's "path: what".
bool CheckWorld(WorldConfig const& world, std::string* error) {
    // Writes through error without a null check, so callers of CheckWorld must pass a string, as
    // ParseWorld does.
    auto refuse = [&](std::string text) {
        *error = std::move(text);
        return false;
    };
    DriverConfig const& d = world.driver;
    // Up to 2^62, so DMA memory (below busOffset + 2^47) and the window of
    // locked pages above it keep to 64-bit bus addresses.
    if (d.busOffset == 0 || d.busOffset % board::proto::kPageSize != 0 || d.busOffset > (1ull << 62))
        return refuse("driver.busOffset must be a non-zero multiple of 4096 up to 0x4000000000000000");
    if (d.pageEntryBytes == 0 || d.pageEntryBytes % board::proto::kPageSize != 0)
        return refuse("driver.pageEntryBytes must be a non-zero multiple of 4096");
    if (d.dmaMemoryShift && *d.dmaMemoryShift > 31) return refuse("driver.dmaMemoryShift: is larger than 31");
    // The device paths of the boards checked so far, in lower case.
    std::set<std::string> paths;
    for (std::size_t i = 0; i < world.boards.size(); ++i) {
        BoardConfig const& b = world.boards[i];
        DataConfig const& data = b.data;
        std::string const p = "boards[" + std::to_string(i) + "]";
        BoardLayout layout;
        std::string why;
        // Laying the board out is itself a check, and its result supplies the device path compared
        // below; the layout is then dropped.
        if (!LayOutBoard(b, &layout, &why)) return refuse(p + ": " + why);
        // Board keeps its channels in arrays of kMaxDmaChannels entries, so a larger count would
        // run past them.
        if (b.dmaChannels > kMaxDmaChannels)
            return refuse(p + ".dmaChannels: is larger than " + std::to_string(kMaxDmaChannels));
        // Written as "not inside the range" so that a NaN, which a configuration built in code can
        // hold, is refused: its comparisons are false. The tone's frequency and amplitude below
        // are tested in the same form for the same reason.
        if (!(data.rateMBps >= kMinRateMBps && data.rateMBps <= kMaxRateMBps))
            return refuse(p + ".data.rateMBps: " + kRateRange);
        if (data.halfBytes == 0) return refuse(p + ".data.halfBytes must be above 0");
        if (data.maxLagMs == 0) return refuse(p + ".data.maxLagMs must be above 0");
        if (data.maxLagMs > kMaxLagMs) return refuse(p + ".data.maxLagMs: is larger than " + std::to_string(kMaxLagMs));
        // The tone's settings are judged only when a tone is asked for; with another pattern,
        // values set in code pass unchecked.
        if (data.pattern == DataPattern::Tone) {
            if (data.sampleBits != 8 && data.sampleBits != 10 && data.sampleBits != 16)
                return refuse(p + ".data.sampleBits: " + kSampleBitsRange);
            if (!(std::fabs(data.frequency) <= 0.5)) return refuse(p + ".data.frequency: " + kFrequencyRange);
            if (!(data.amplitude > 0 && data.amplitude <= 1)) return refuse(p + ".data.amplitude: " + kAmplitudeRange);
        }
        std::string lower;
        // Folds the ASCII letters A to Z by adding 32 ('A' 65 becomes 'a' 97), so that paths
        // differing only in case count as the same device, as Windows treats them. Other bytes
        // stay as they are.
        for (char c : layout.devicePath) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        // A path written out in devicePath can collide here just as well as one that follows from
        // the board's position.
        if (!paths.insert(lower).second)
            return refuse(p + " has the device path of an earlier board (same bus, device and function?)");
    }
    // ParseFault makes sure that the error key is there but not that it is above 0, and faults
    // built in code skip the parser, so both are caught here.
    for (std::size_t i = 0; i < world.faults.size(); ++i)
        if (world.faults[i].error == 0)
            return refuse("faults[" + std::to_string(i) + "].error: must not be 0: a failure carries an error code");
    return true;
}

}  // namespace detail
}  // namespace sim
