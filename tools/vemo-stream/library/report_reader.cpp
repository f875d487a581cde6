#include "library/report_reader.h"

#include <cstdlib>
#include <cstring>

namespace vemo {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads an unsigned decimal number at the front of `text`, moving past it.
std::optional<std::uint64_t> TakeNumber(std::string_view& text) {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        std::uint64_t const digit = static_cast<std::uint64_t>(text[digits] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    return value;
}

bool TakeText(std::string_view& text, std::string_view expected) {
    if (!StartsWith(text, expected)) return false;
    text.remove_prefix(expected.size());
    return true;
}

std::optional<double> NumberAfter(std::string_view line, std::string_view prefix) {
    if (!StartsWith(line, prefix)) return std::nullopt;
    std::string const rest(line.substr(prefix.size()));
    char* end = nullptr;
    double const value = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str()) return std::nullopt;
    return value;
}

constexpr std::string_view kErrorsSuffix = " errors detected in data stream.";
constexpr std::string_view kHalted = "Transfer halted due to data error. Try reducing the bandwidth or bit-depth.";
constexpr std::string_view kErrorLogFailed = "Could not open error list file.";
constexpr std::string_view kDmaStartFailed = "DMA write error 1";
constexpr std::string_view kBoardList = "Number of VEMO boards   : ";
constexpr std::string_view kPrompt = "Select Board(";
constexpr std::string_view kBoardReportEnd = "Link width negotiated";

// The messages with which a session ends before it captures, each within a
// line of its own (a failed driver command's figures may come before it).
constexpr std::string_view kSetUpFailures[] = {
    "Failed to initialize Ostrel API.",
    "VEMO PCIe Board not found.",
    "Incorrect board index!",
    "Could not open file.",
    "Failed to allocate the 1 GiB ring buffer.",
    "Failed to allocate write buffer.",
    "Failed to program DMA engine.",
    "Failed to start the disk writer thread.",
    "Output path longer than 259 characters.",
};

// The lines the library prints only when verbose is on: its board list,
// board report and transfer report.
constexpr std::string_view kVerbosePrefixes[] = {
    kBoardList,
    "Version of API",
    "Version of Driver",
    "Vendor ID ",
    "Device ID ",
    "OSTREL Bridge IP Ver.",
    "OSTREL DMA channels",
    "payload size supported",
    "payload size negotiated",
    "link speed ",
    "link width ",
    "Link speed negotiated",
    "Link width negotiated",
    "S/G DMA Stream to file ...",
    "Elapsed time for data transfer:",
    "Transfer rate:",
    "Still writing data to disk",
    "Total time for transfer and storage:",
    kHalted,
};

bool VerboseOnly(std::string_view plain) {
    if (plain.empty()) return true;
    for (std::string_view prefix : kVerbosePrefixes)
        if (StartsWith(plain, prefix)) return true;
    return EndsWith(plain, kErrorsSuffix) || plain.find(" MB written to ") != std::string_view::npos;
}

bool RedLine(std::string_view plain) { return EndsWith(plain, kErrorsSuffix) || plain == kHalted; }

// Where the raw line at the front of `text` ends (one past it), or npos when
// it has not ended yet. A line ends at a line feed, at a carriage return that
// something other than a line feed follows (the drain display redraws its
// line so), and after the board prompt, which waits for the user's answer
// without a line end. With `atEnd`, whatever is left is a line.
std::size_t LineEnd(std::string_view text, bool atEnd) {
    // An answer that was waiting in standard input (--board) lets the
    // library's next lines follow the prompt at once, in the same read.
    if (StartsWith(text, kPrompt)) {
        std::size_t const close = text.find("): ");
        if (close != std::string_view::npos && close < text.find('\n')) return close + 3;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') return i + 1;
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] != '\n') return i + 1;
    }
    std::string const plain = PlainLine(text);
    if (StartsWith(plain, kPrompt) && EndsWith(text, "): ")) return text.size();
    return atEnd ? text.size() : std::string_view::npos;
}

}  // namespace

std::string PlainLine(std::string_view raw) {
    std::string plain;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char const c = raw[i];
        if (c == '\033' && i + 1 < raw.size() && raw[i + 1] == '[') {
            // A control sequence: parameters, then one final byte of @ to ~.
            std::size_t j = i + 2;
            while (j < raw.size() && !(raw[j] >= 0x40 && raw[j] <= 0x7E)) ++j;
            i = j;
            continue;
        }
        if (c == '\r' || c == '\n' || c == '\0') continue;
        plain += c;
    }
    while (!plain.empty() && plain.back() == ' ') plain.pop_back();
    return plain;
}

std::optional<WriteFailureLine> ParseWriteFailure(std::string_view line, std::string_view knownPath) {
    WriteFailureLine failure;
    std::string_view rest = line;
    if (!TakeText(rest, "Failed to write ")) return std::nullopt;
    std::optional<std::uint64_t> const lost = TakeNumber(rest);
    if (!lost || !TakeText(rest, " bytes to ") || !EndsWith(rest, ".")) return std::nullopt;
    failure.bytesLost = *lost;
    rest.remove_suffix(1);
    // The place where the file ends comes last; read it from the end, since
    // the path before it may hold anything.
    constexpr std::string_view kEnds = ". The file ends at byte ";
    std::size_t const ends = rest.rfind(kEnds);
    if (ends != std::string_view::npos && EndsWith(rest, " whole halves")) {
        std::string_view place = rest.substr(ends + kEnds.size());
        std::optional<std::uint64_t> const byte = TakeNumber(place);
        bool const comma = TakeText(place, ", after ");
        std::optional<std::uint64_t> const halves = TakeNumber(place);
        if (byte && comma && halves && place == " whole halves") {
            failure.endByte = byte;
            failure.wholeHalves = halves;
            rest = rest.substr(0, ends);
        }
    }
    // PATH: REASON. The path may hold ": " itself; the reason (a system's
    // text) does not.
    std::size_t split = std::string_view::npos;
    if (!knownPath.empty() && StartsWith(rest, knownPath) && StartsWith(rest.substr(knownPath.size()), ": "))
        split = knownPath.size();
    else
        split = rest.rfind(": ");
    if (split == std::string_view::npos) return std::nullopt;
    failure.path = std::string(rest.substr(0, split));
    failure.reason = std::string(rest.substr(split + 2));
    return failure;
}

void LibraryText::Line(std::string_view raw, std::vector<PassedText>& out, bool passed) {
    std::string const plain = PlainLine(raw);
    LibraryReport& r = report_;
    if (EndsWith(plain, kErrorsSuffix)) {
        std::string_view text = plain;
        bool const negative = TakeText(text, "-");
        std::optional<std::uint64_t> const count = TakeNumber(text);
        std::size_t const close = text.find("%)");
        if (count && TakeText(text, " (") && close != std::string_view::npos && !r.errorCount) {
            r.errorCount = negative ? -static_cast<std::int64_t>(*count) : static_cast<std::int64_t>(*count);
            r.errorPercent = std::string(text.substr(0, text.find("%)")));
        }
    } else if (plain == kHalted) {
        r.halted = true;
    } else if (plain == kErrorLogFailed) {
        r.errorLogFailed = true;
    } else if (plain == kDmaStartFailed) {
        r.dmaStartFailed = true;
    } else if (std::optional<WriteFailureLine> failure = ParseWriteFailure(plain, knownPath_)) {
        if (!r.writeFailure) r.writeFailure = std::move(failure);
    } else if (std::optional<double> seconds = NumberAfter(plain, "Elapsed time for data transfer: ")) {
        r.transferSeconds = seconds;
    } else if (std::optional<double> rate = NumberAfter(plain, "Transfer rate: ")) {
        r.rateMiBps = rate;
    } else if (StartsWith(plain, kBoardList)) {
        std::string_view text = std::string_view(plain).substr(kBoardList.size());
        std::optional<std::uint64_t> const count = TakeNumber(text);
        if (count) r.boardCount = static_cast<unsigned>(*count);
        // "[i]->bb:dd.f" for each board, in list order.
        for (std::size_t at = text.find("]->"); at != std::string_view::npos; at = text.find("]->", at + 3)) {
            std::string_view location = text.substr(at + 3);
            location = location.substr(0, location.find(' '));
            r.boardLocations.emplace_back(location);
        }
    } else if (StartsWith(plain, kPrompt)) {
        r.prompted = true;
        echoDue_ = !silent_ && !promptAnswer_.empty();
    } else if (StartsWith(plain, kBoardReportEnd)) {
        r.boardReported = true;
    } else if (r.setUpFailure.empty()) {
        for (std::string_view message : kSetUpFailures)
            if (plain.find(message) != std::string::npos) r.setUpFailure = plain;
    }
    if (passed || silent_) return;
    if (!quiet_ || !VerboseOnly(plain)) out.push_back({std::string(raw), RedLine(plain), marked_});
}

std::vector<PassedText> LibraryText::Take(std::string_view bytes) {
    std::size_t const mark = marked_ ? std::string_view::npos : bytes.find('\0');
    if (mark == std::string_view::npos) return TakeBytes(bytes);
    std::vector<PassedText> out = TakeBytes(bytes.substr(0, mark));
    marked_ = true;
    for (PassedText& piece : TakeBytes(bytes.substr(mark + 1))) out.push_back(std::move(piece));
    return out;
}

std::vector<PassedText> LibraryText::TakeBytes(std::string_view bytes) {
    std::vector<PassedText> out;
    std::size_t const before = pending_.size();
    pending_.append(bytes);
    std::size_t start = 0;
    // Not quiet, the bytes of a line not yet ended pass at once; those of it
    // passed before this call are not passed again.
    std::size_t passedOfLine = before;
    for (;;) {
        std::size_t const end = LineEnd(std::string_view(pending_).substr(start), false);
        if (end == std::string_view::npos) break;
        std::string_view const raw = std::string_view(pending_).substr(start, end);
        if (!quiet_ && passedOfLine > 0) {
            Line(raw, out, true);
            if (passedOfLine < raw.size()) out.push_back({std::string(raw.substr(passedOfLine)), false, marked_});
        } else {
            Line(raw, out, false);
        }
        if (echoDue_) {
            out.push_back({promptAnswer_ + "\n", false, marked_});
            echoDue_ = false;
        }
        passedOfLine = 0;
        start += end;
    }
    pending_.erase(0, start);
    if (!quiet_ && passedOfLine < pending_.size()) out.push_back({pending_.substr(passedOfLine), false, marked_});
    return out;
}

std::vector<PassedText> LibraryText::Finish() {
    std::vector<PassedText> out;
    if (!pending_.empty()) Line(pending_, out, !quiet_);
    pending_.clear();
    return out;
}

}  // namespace vemo
