// Configuration space of a simulated board: synthesised from the board's
// description, or replayed from a device's "lspci -xxx" dump; and the
// identity, texts and BARs the driver derives from it.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "sim/board_layout.h"

namespace sim {

// Assembles the dword from little-endian bytes, the order Put16 and Put32 write them in. A device
// marked allOnes answers all ones whatever its bytes hold; code that reads the bytes array
// directly does not see that flag.
std::uint32_t ConfigSpace::Dword(std::uint32_t offset) const {
    if (allOnes) return 0xFFFFFFFFu;
    // Rounds down to a dword and wraps at 4 KiB, so the three bytes after it stay below offset
    // 0x1000: 0x2E reads the dword at 0x2C, and 0x1006 the one at 0x004.
    offset &= 0xFFCu;
    return std::uint32_t{bytes[offset]} | std::uint32_t{bytes[offset + 1]} << 8 |
           std::uint32_t{bytes[offset + 2]} << 16 | std::uint32_t{bytes[offset + 3]} << 24;
}

namespace {

// Unlike Dword, this neither aligns nor wraps the offset, so the caller must keep offset + 3
// inside the array.
void Put32(ConfigSpace& space, std::uint32_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) space.bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// Bits above 15 are dropped without notice; LayOutBoard checks the full ids afterwards and rejects
// a board whose ids were cut here.
void Put16(ConfigSpace& space, std::uint32_t offset, std::uint32_t value) {
    space.bytes[offset] = static_cast<std::uint8_t>(value);
    space.bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the hex number at text[pos..], at most maxDigits digits; false when
// there is none.
bool ReadHex(std::string_view text, std::size_t& pos, std::size_t maxDigits, std::uint32_t& value) {
    std::size_t start = pos;
    value = 0;
    while (pos < text.size() && pos - start < maxDigits && HexDigit(text[pos]) >= 0)
        value = value * 16 + static_cast<std::uint32_t>(HexDigit(text[pos++]));
    // A further hex digit after the last one allowed also fails, so "12345" read with four digits
    // is refused rather than split. pos has moved even when the result is false.
    return pos > start && (pos >= text.size() || HexDigit(text[pos]) < 0);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string LineError(std::size_t line, char const* what) { return "line " + std::to_string(line) + ": " + what; }

// "[dddd:]bb:dd.f" followed by a blank or the end of the line.
bool ParseTitle(std::string_view line, ConfigSpace& out) {
    std::size_t pos = 0;
    std::uint32_t first = 0, second = 0, bus = 0, device = 0, function = 0;
    // The first number may be a domain or a bus, so up to four digits are taken until the next
    // separator decides. In "0000:03:00.1" first is 0, second is 3 and becomes the bus, and the
    // domain is then discarded.
    if (!ReadHex(line, pos, 4, first) || pos >= line.size() || line[pos] != ':') return false;
    ++pos;
    if (!ReadHex(line, pos, 2, second)) return false;
    if (pos < line.size() && line[pos] == ':') {  // first was the domain
        ++pos;
        bus = second;
        if (!ReadHex(line, pos, 2, device)) return false;
    } else {
        // Without a domain the first number is the bus itself, which has only eight bits.
        if (first > 0xFF) return false;
        bus = first;
        device = second;
    }
    if (pos >= line.size() || line[pos] != '.') return false;
    ++pos;
    if (!ReadHex(line, pos, 1, function) || function > 7 || device > 0x1F) return false;
    if (pos < line.size() && !IsBlank(line[pos])) return false;
    // Stored only once the whole title has matched, so a refused line leaves out unchanged.
    out.bus = bus;
    out.device = device;
    out.function = function;
    return true;
}

// NotData lets the caller try the line as a title; BadData ends the parse with the reason given in
// why.
enum class LineKind { Data, NotData, BadData };

// "off: b0 ... b15". A line that begins "hex:" followed by a blank is meant as
// data, so a wrong byte count there is an error rather than a title.
LineKind ParseDataLine(std::string_view line, std::uint32_t& offset, std::uint8_t (&bytes)[16], char const*& why) {
    std::size_t pos = 0;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    // Three digits reach offset 0xFFF. A title with a four-digit domain fails here and so goes on
    // to ParseTitle.
    if (!ReadHex(line, pos, 3, offset)) return LineKind::NotData;
    if (pos >= line.size() || line[pos] != ':') return LineKind::NotData;
    ++pos;
    // This is where a title without a domain parts from data: in "03:00.0" a digit follows the
    // colon, in "00: 56 15 ..." a blank does.
    if (pos < line.size() && !IsBlank(line[pos])) return LineKind::NotData;
    int count = 0;
    for (;;) {
        while (pos < line.size() && IsBlank(line[pos])) ++pos;
        if (pos >= line.size()) break;
        std::uint32_t value = 0;
        std::size_t start = pos;
        // ReadHex already refuses a third digit; the length test adds the refusal of a single one.
        if (!ReadHex(line, pos, 2, value) || pos - start != 2) {
            why = "a byte is not two hex digits";
            return LineKind::BadData;
        }
        // Tested before the store below, so a seventeenth byte is reported and not written past
        // the array.
        if (count == 16) {
            why = "more than 16 bytes on the line";
            return LineKind::BadData;
        }
        bytes[count++] = static_cast<std::uint8_t>(value);
    }
    if (count != 16) {
        why = "fewer than 16 bytes on the line";
        return LineKind::BadData;
    }
    if (offset % 16 != 0) {
        why = "the offset is not a multiple of 16";
        return LineKind::BadData;
    }
    return LineKind::Data;
}

std::string Hex4(std::uint32_t v, bool upper) {
    char text[16];
    std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", v & 0xFFFF);
    return text;
}

// Expects the ids, class code, revision and bus in b to be filled in and the BARs to have passed
// CheckSynthesisedBars. The bytes written here are then decoded by DecodeBars just as replayed
// ones are.
void Synthesise(BoardConfig const& c, detail::BoardLayout& b) {
    ConfigSpace& s = b.space;
    Put16(s, 0x00, b.vendorId);
    Put16(s, 0x02, b.deviceId);
    Put16(s, 0x04, 0x0006);  // memory space, bus master
    Put16(s, 0x06, 0x0010);  // capabilities list
    // The class code takes the upper 24 bits and the revision the low byte: 0x118000 and 0x01 give
    // 0x11800001.
    Put32(s, 0x08, (b.classCode << 8) | (b.revision & 0xFF));
    s.bytes[0x0C] = 0x10;
    s.bytes[0x0E] = static_cast<std::uint8_t>((c.headerType & 0x7F) | (c.multiFunction ? 0x80 : 0));
    // A type-1 header has two BARs only, because its bus numbers start at 0x18, where BAR 2 of a
    // type-0 header would be.
    std::uint32_t slots = c.headerType == 1 ? 2 : kBarSlots;
    for (std::uint32_t i = 0; i < slots; ++i) {
        BarConfig const& bar = c.bars[i];
        if (!bar.present) continue;
        // The low four bits of a memory BAR are flags. A 64-bit prefetchable BAR at 0x2F0000000
        // becomes 0xF000000C here and 0x00000002 in the next slot.
        std::uint32_t low = static_cast<std::uint32_t>(bar.address) & 0xFFFFFFF0u;
        if (bar.is64) low |= 0x4;
        if (bar.prefetchable) low |= 0x8;
        Put32(s, 0x10 + 4 * i, low);
        // The next slot was checked to be free, so the loop skips it on its next turn and the
        // upper half stays as written.
        if (bar.is64) Put32(s, 0x10 + 4 * (i + 1), static_cast<std::uint32_t>(bar.address >> 32));
    }
    // Offsets 0x18 and 0x2C mean different things in the two header types. A bridge on bus 3 gets
    // 0x00040403, with bus 4 as both secondary and subordinate; only the other type carries
    // subsystem ids.
    if (c.headerType == 1) {
        // Primary, secondary and subordinate bus numbers of a bridge.
        Put32(s, 0x18, b.bus | ((b.bus + 1) & 0xFF) << 8 | ((b.bus + 1) & 0xFF) << 16);
    } else {
        Put16(s, 0x2C, b.subsystemVendorId);
        Put16(s, 0x2E, b.subsystemId);
    }
    // Head of the capability list. Each entry's second byte points to the next one: 0x40, 0x48,
    // 0x60, 0xA0, then zero. Moving an entry means changing the pointer before it, or TimeLink no
    // longer reaches the PCI Express entry.
    s.bytes[0x34] = 0x40;
    Put32(s, 0x3C, 0x000001FF);  // interrupt pin A, line unassigned

    // Power management, MSI, PCI Express, MSI-X: the PCI Express capability
    // sits between others, as on most devices.
    Put32(s, 0x40, 0x00034801);
    Put32(s, 0x44, 0x00000008);
    Put32(s, 0x48, 0x00806005);
    std::uint32_t const e = 0x60;
    Put32(s, e + 0x00, 0x0002A010);
    Put32(s, e + 0x04, (c.maxPayloadSupported & 7) | 0x00008000u);
    // The negotiated payload code sits in bits 5 to 7, where TimeLink reads it back; code 1 means
    // 256 bytes.
    Put32(s, e + 0x08, 0x0010 | (c.maxPayloadNegotiated & 7) << 5 | 0x0100 | 0x2000);
    LinkConfig const& l = c.link;
    Put32(s, e + 0x0C, (l.maxSpeed & 0xF) | (l.maxWidth & 0x3F) << 4 | 0x0C00);
    // Speed code in bits 0 to 3, width in bits 4 to 9. Speed 3 at width 8 gives 0x1083, stored in
    // the upper half of the dword because link status follows link control.
    std::uint32_t linkStatus = (l.speed & 0xF) | (l.width & 0x3F) << 4 | 0x1000;
    Put32(s, e + 0x10, 0x0040 | linkStatus << 16);
    Put32(s, e + 0x24, 0x0000001F);
    Put32(s, e + 0x2C, l.speedVector);
    Put32(s, e + 0x30, (l.maxSpeed & 0xF) | 0x00010000u);
    Put32(s, 0xA0, 0x00030011);
    Put32(s, 0xA4, 0x00003000);
    Put32(s, 0xA8, 0x00003800);
    Put32(s, 0x100, 0x00010001);  // advanced error reporting, end of the extended list
}

// Covers what DecodeBars cannot tell from the bytes afterwards, such as an address that is not a
// multiple of its size or a BAR in a slot the header lacks. Replayed dumps do not pass through
// here. error must not be null.
bool CheckSynthesisedBars(BoardConfig const& c, std::string* error) {
    if (c.headerType > 1) {
        *error = "headerType must be 0 or 1";
        return false;
    }
    std::uint32_t slots = c.headerType == 1 ? 2 : kBarSlots;
    // Runs over all the slots, not just those of the header type, so a BAR set beyond a bridge's
    // two is reported instead of being ignored.
    for (std::uint32_t i = 0; i < kBarSlots; ++i) {
        BarConfig const& bar = c.bars[i];
        if (!bar.present) continue;
        std::string name = "BAR " + std::to_string(i);
        if (i >= slots) {
            *error = name + " does not exist in a type-1 header";
            return false;
        }
        // A power of two shares no bit with the number below it: 0x6000 & 0x5FFF leaves 0x4000 and
        // is refused. The lower bound also rejects 0, which the remainder below would divide by.
        if (bar.size < 4096 || (bar.size & (bar.size - 1)) != 0 || bar.size > detail::kMaxBarBytes) {
            *error = name + " size must be a power of two from 4 KiB to 256 MiB";
            return false;
        }
        // Address 0 is refused because DecodeBars takes it for a BAR that was not assigned.
        if (bar.address == 0 || bar.address % bar.size != 0) {
            *error = name + " address must be non-zero and a multiple of its size";
            return false;
        }
        if (bar.is64) {
            if (i + 1 >= slots || c.bars[i + 1].present) {
                *error = name + " is 64-bit, so it needs the next slot free";
                return false;
            }
        } else if (bar.address > 0xFFFFFFFFull) {
            *error = name + " lies above 4 GiB and must be 64-bit";
            return false;
        }
    }
    return true;
}

// The memory BARs as the configuration space assigns them.
bool DecodeBars(BoardConfig const& c, detail::BoardLayout& b, std::string* error) {
    std::uint32_t type = b.space.bytes[0x0E] & 0x7F;
    // A header type other than 0 and 1 yields no BARs at all.
    std::uint32_t slots = type == 0 ? kBarSlots : type == 1 ? 2 : 0;
    for (std::uint32_t i = 0; i < slots; ++i) {
        std::uint32_t reg = b.space.Dword(0x10 + 4 * i);
        if (reg & 1) continue;  // I/O space: the driver maps memory BARs only
        std::uint64_t address = reg & 0xFFFFFFF0u;
        // Bits 1 and 2 hold the address width, 2 meaning 64 bits. A low nibble of 0xC gives (0xC
        // >> 1) & 3 = 2, and its bit 3 marks the BAR prefetchable.
        bool is64 = ((reg >> 1) & 3) == 2;
        if (is64) {
            if (i + 1 >= slots) {
                *error = "BAR " + std::to_string(i) + " claims 64 bits in the last slot";
                return false;
            }
            address |= std::uint64_t{b.space.Dword(0x10 + 4 * (i + 1))} << 32;
        }
        if (address != 0) {
            detail::BarLayout& bar = b.bars[i];
            bar.present = true;
            bar.address = address;
            bar.is64 = is64;
            bar.prefetchable = (reg & 8) != 0;
            // A dump holds the assigned addresses but not the sizes, so a replayed board takes
            // them from barSizes, indexed by the slot of the lower half.
            bar.size = c.configSpaceText.empty() ? c.bars[i].size : c.barSizes[i];
            // A size of 0 fails too, so each memory BAR with an address in a replayed dump needs a
            // valid entry.
            if (bar.size < 4096 || (bar.size & (bar.size - 1)) != 0 || bar.size > detail::kMaxBarBytes) {
                *error = "barSizes[" + std::to_string(i) + "] must be a power of two from 4 KiB to 256 MiB";
                return false;
            }
        }
        // Steps over the upper half, even for an unassigned BAR, so that it is not decoded as a
        // BAR of its own.
        if (is64) ++i;
    }
    if (b.bars[0].present && b.bars[0].size < detail::kMinBar0Bytes) {
        *error = "BAR 0 must be at least 16 KiB to hold the register file";
        return false;
    }
    return true;
}

}  // namespace

// Builds into a local copy, so *out changes only on success. The title is optional, and of the
// rows only the one at offset 00 is required. error must not be null.
bool ParseConfigDump(std::string_view text, ConfigSpace* out, std::string* error) {
    ConfigSpace space;
    // One flag for each 16-byte row of the 4 KiB space.
    bool seen[256] = {};
    bool title = false, data = false, ended = false;
    std::size_t lineNumber = 0;
    std::size_t pos = 0;
    // With <=, a text ending in a newline yields one more empty line, which counts as blank. After
    // a last line without a newline, pos becomes size + 1 and the loop ends.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        // IsBlank does not accept a carriage return, so one left by CRLF line ends would spoil
        // both blank and data lines.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        bool blank = true;
        for (char ch : line) blank = blank && (IsBlank(ch));
        if (blank) {
            // Blank lines before the first data row are skipped. After it they close the device:
            // more blanks may follow, but no other text.
            if (data) ended = true;
            continue;
        }
        if (ended) {
            *error = LineError(lineNumber, "a second device; a dump holds one device");
            return false;
        }
        std::uint32_t offset = 0;
        std::uint8_t bytes[16];
        char const* why = "";
        switch (ParseDataLine(line, offset, bytes, why)) {
            case LineKind::BadData: *error = LineError(lineNumber, why); return false;
            case LineKind::NotData:
                // A title is accepted once, and only ahead of the data.
                if (title || data || !ParseTitle(line, space)) {
                    *error = LineError(lineNumber, "neither a title \"bb:dd.f ...\" nor a line of 16 bytes");
                    return false;
                }
                title = true;
                continue;
            case LineKind::Data: break;
        }
        if (offset >= 4096) {
            *error = LineError(lineNumber, "the offset lies beyond 4 KiB of configuration space");
            return false;
        }
        if (seen[offset / 16]) {
            *error = LineError(lineNumber, "the offset appears twice");
            return false;
        }
        seen[offset / 16] = true;
        std::memcpy(space.bytes + offset, bytes, 16);
        data = true;
    }
    if (!data) {
        *error = "no configuration bytes in the dump";
        return false;
    }
    // LayOutBoard takes the ids, class code and header type from this row.
    if (!seen[0]) {
        *error = "the dump has no line at offset 00";
        return false;
    }
    *out = space;
    return true;
}

// Lays out the complete board to get the bytes, so a bad BAR, id or bus number fails here as well.
bool BuildConfigSpace(BoardConfig const& board, ConfigSpace* out, std::string* error) {
    detail::BoardLayout layout;
    if (!detail::LayOutBoard(board, &layout, error)) return false;
    *out = layout.space;
    return true;
}

namespace detail {

// Settles identity and bytes first, then checks ranges, decodes the BARs and builds the texts.
// *out is assigned at the very end, so a failure leaves it as it was.
bool LayOutBoard(BoardConfig const& c, BoardLayout* out, std::string* error) {
    BoardLayout b;
    bool replay = !c.configSpaceText.empty();
    if (replay) {
        std::string why;
        if (!ParseConfigDump(c.configSpaceText, &b.space, &why)) {
            *error = "configSpace: " + why;
            return false;
        }
        ConfigSpace const& s = b.space;
        std::uint32_t type = s.bytes[0x0E] & 0x7F;
        // A value given in the configuration wins over the dump. Bytes 56 15 00 11 read as
        // 0x11001556: vendor 0x1556 in the low half, device 0x1100 in the high half.
        b.vendorId = c.vendorId.value_or(s.Dword(0x00) & 0xFFFF);
        b.deviceId = c.deviceId.value_or(s.Dword(0x00) >> 16);
        b.revision = c.revision.value_or(s.bytes[0x08]);
        b.classCode = c.classCode.value_or(s.Dword(0x08) >> 8);
        b.subsystemVendorId = c.subsystemVendorId.value_or(type == 0 ? s.Dword(0x2C) & 0xFFFF : 0);
        b.subsystemId = c.subsystemId.value_or(type == 0 ? s.Dword(0x2C) >> 16 : 0);
        // The configuration comes first, then the dump's title, then bus 3.
        b.bus = c.bus.value_or(s.bus.value_or(3));
        b.device = c.device.value_or(s.device.value_or(0));
        b.function = c.function.value_or(s.function.value_or(0));
        b.headerType = type;
        // Given ids are written over the replayed bytes.
        Put16(b.space, 0x00, b.vendorId);
        Put16(b.space, 0x02, b.deviceId);
        Put32(b.space, 0x08, (b.classCode << 8) | (b.revision & 0xFF));
        // In other header types offset 0x2C holds something else, which must not be overwritten
        // with ids.
        if (type == 0) {
            Put16(b.space, 0x2C, b.subsystemVendorId);
            Put16(b.space, 0x2E, b.subsystemId);
        }
    } else {
        if (!CheckSynthesisedBars(c, error)) return false;
        b.vendorId = c.vendorId.value_or(0x1556);
        b.deviceId = c.deviceId.value_or(0x1100);
        b.revision = c.revision.value_or(0x01);
        b.classCode = c.classCode.value_or(0x118000);
        b.subsystemVendorId = c.subsystemVendorId.value_or(0x1556);
        b.subsystemId = c.subsystemId.value_or(0x0001);
        b.bus = c.bus.value_or(3);
        b.device = c.device.value_or(0);
        b.function = c.function.value_or(0);
        b.headerType = c.headerType;
        // Comes last in this branch because it copies the ids and bus settled above into the
        // bytes.
        Synthesise(c, b);
    }
    if (b.bus > 0xFF || b.device > 0x1F || b.function > 7) {
        *error = "bus, device and function must be at most 255, 31 and 7";
        return false;
    }
    if (b.vendorId > 0xFFFF || b.deviceId > 0xFFFF || b.subsystemVendorId > 0xFFFF || b.subsystemId > 0xFFFF ||
        b.revision > 0xFF || b.classCode > 0xFFFFFF) {
        *error = "ids must fit their fields (16 bits; revision 8, class code 24)";
        return false;
    }
    // Has to run while allOnes is still unset: Dword would otherwise return all ones, bit 0 would
    // mark every BAR as I/O space, and none would be found.
    if (!DecodeBars(c, b, error)) return false;
    // A device that answers all ones has dropped off the bus after the
    // system assigned its resources: the driver still knows its BARs.
    b.space.allOnes = c.allOnes;

    char text[160];
    if (!c.location.empty()) {
        b.location = c.location;
    } else {
        std::snprintf(text, sizeof text, "PCI bus %u, device %u, function %u", b.bus, b.device, b.function);
        b.location = text;
    }
    if (!c.hardwareId.empty()) {
        b.hardwareIds = c.hardwareId;
        // hardwareIds is a list in which each string ends in a null and one more null, added below
        // for both branches, ends the list.
        b.hardwareIds.push_back('\0');
    } else {
        std::string base = "PCI\\VEN_" + Hex4(b.vendorId, true) + "&DEV_" + Hex4(b.deviceId, true);
        std::string subsys = "&SUBSYS_" + Hex4(b.subsystemId, true) + Hex4(b.subsystemVendorId, true);
        std::snprintf(text, sizeof text, "&REV_%02X", b.revision);
        char cc[32];
        std::snprintf(cc, sizeof cc, "&CC_%06X", b.classCode);
        // Ordered from the most specific id to the least. By default the first is
        // PCI\VEN_1556&DEV_1100&SUBSYS_00011556&REV_01, with the subsystem id ahead of its vendor.
        for (std::string const& id : {base + subsys + text, base + subsys, base + cc, base}) {
            b.hardwareIds += id;
            b.hardwareIds.push_back('\0');
        }
    }
    b.hardwareIds.push_back('\0');
    if (!c.devicePath.empty()) {
        b.devicePath = c.devicePath;
    } else {
        // World::Open finds a board by comparing this text without regard to case. Bus, device and
        // function are part of it, so boards at different places get different paths; device 2,
        // function 1 is written as 2 << 3 | 1 = 0x11.
        std::snprintf(text, sizeof text,
                      "\\\\?\\pci#ven_%04x&dev_%04x&subsys_%04x%04x&rev_%02x#4&1a2b3c%02x&0&%02x%02x#"
                      "{29d2a384-2e47-49b5-aebf-6962c22bd7c2}",
                      b.vendorId, b.deviceId, b.subsystemId, b.subsystemVendorId, b.revision, b.bus,
                      b.device << 3 | b.function, b.bus);
        b.devicePath = text;
    }
    *out = b;
    return true;
}

// Finds the PCI Express capability and derives the payload rate from its negotiated values. Where
// it cannot, it returns link early with the rate left at its initial value.
LinkTiming TimeLink(ConfigSpace const& space) {
    LinkTiming link;
    // Needed because the walk below reads the bytes directly and would not notice allOnes.
    if (space.allOnes) return link;
    // The capability list is the device's own: bounded by a visited mask
    // over its 48 dword slots, it ends at a zero pointer or at a loop.
    std::uint64_t visited = 0;
    std::uint32_t express = 0;
    for (std::uint32_t at = space.bytes[0x34] & 0xFCu; at >= 0x40 && at < 0x100;) {
        // The highest pointer, 0xFC, gives bit 47, so the mask has room for every slot.
        std::uint64_t const bit = std::uint64_t{1} << ((at - 0x40) / 4);
        if (visited & bit) break;
        visited |= bit;
        if (space.bytes[at] == 0x10) {
            express = at;
            break;
        }
        at = space.bytes[at + 1] & 0xFCu;
    }
    // The last dword read starts at express + 0x10, so 0x14 bytes must fit below 0x100: a
    // capability at 0xEC just does, one at 0xF0 does not.
    if (express == 0 || express + 0x14 > 0x100) return link;
    std::uint32_t const payloadCode = (space.Dword(express + 0x08) >> 5) & 7;
    std::uint32_t const status = space.Dword(express + 0x10) >> 16;
    link.speedCode = status & 0xF;
    link.width = (status >> 4) & 0x3F;
    // Gigatransfers per second and the share of them that carries bytes:
    // 8b/10b up to 5.0 GT/s, 128b/130b from 8.0 GT/s on.
    double const kTransfers[] = {0, 2.5e9, 5.0e9, 8.0e9, 16.0e9, 32.0e9};
    // Keeps the index inside kTransfers and refuses payload codes 6 and 7. speedCode and width
    // stay set in the link returned here.
    if (link.speedCode == 0 || link.speedCode > 5 || link.width == 0 || payloadCode > 5) return link;
    double const encoding = link.speedCode <= 2 ? 8.0 / 10.0 : 128.0 / 130.0;
    link.maxPayload = 128u << payloadCode;
    // Speed code 3 at width 8 gives 8.0e9 * 8 * 128/130 / 8, about 7.88e9 bytes per second before
    // packet overhead.
    double const lineBytes = kTransfers[link.speedCode] * link.width * encoding / 8.0;
    // Each packet carries maxPayload bytes plus a fixed overhead, so a smaller payload lowers the
    // share of the line that is data.
    link.payloadBytesPerSecond = lineBytes * link.maxPayload / static_cast<double>(link.maxPayload + kTlpOverheadBytes);
    return link;
}

}  // namespace detail
}  // namespace sim
