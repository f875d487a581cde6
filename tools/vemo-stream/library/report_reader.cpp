#include "library/report_reader.h"

#include <cstdint>
#include <cstdlib>

#include "engine/report_words.h"

namespace vemo {

namespace words = engine::words;

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool EndsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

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

// The lines the library prints only when verbose is on, by their start: its
// board list, board report and transfer report.
constexpr std::string_view kVerbosePrefixes[] = {
    words::kBoardList,   words::kStreamStart, words::kTransferTime, words::kRate,
    words::kDrain,       words::kTotalTime,   words::kHalted,
};

bool VerboseOnly(std::string_view plain) {
    if (plain.empty()) return true;
    for (std::string_view prefix : kVerbosePrefixes)
        if (StartsWith(plain, prefix)) return true;
    for (std::string_view label : words::kBoardReportLabels)
        if (StartsWith(plain, label)) return true;
    return EndsWith(plain, words::kErrorCountSuffix) || plain.find(words::kWritten) != std::string_view::npos;
}

bool RedLine(std::string_view plain) { return EndsWith(plain, words::kErrorCountSuffix) || plain == words::kHalted; }

// Where the raw line at the front of `text` ends (one past it), or npos when
// it has not ended yet. A line ends at a line feed, at a carriage return that
// something other than a line feed follows (the drain display redraws its
// line so), and after the board prompt, which waits for the user's answer
// without a line end. With `atEnd`, whatever is left is a line.
std::size_t LineEnd(std::string_view text, bool atEnd) {
    // An answer that was waiting in standard input (--board) lets the
    // library's next lines follow the prompt at once, in the same read.
    if (StartsWith(text, words::kPromptStart)) {
        std::size_t const close = text.find(words::kPromptEnd);
        if (close != std::string_view::npos && close < text.find('\n')) return close + words::kPromptEnd.size();
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') return i + 1;
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] != '\n') return i + 1;
    }
    if (EndsWith(text, words::kPromptEnd) && StartsWith(PlainLine(text), words::kPromptStart)) return text.size();
    return atEnd ? text.size() : std::string_view::npos;
}

// Moves past a failed driver command's figures, "(Cmd=...)=N ", at the
// front of `text`; false when none are there.
bool SkipCommandFailure(std::string_view& text) {
    std::string_view rest = text;
    if (!TakeText(rest, words::kCommandFailureStart)) return false;
    std::size_t const close = rest.find(words::kCommandFailureEnd);
    if (close == std::string_view::npos) return false;
    rest.remove_prefix(close + words::kCommandFailureEnd.size());
    if (!TakeNumber(rest) || !TakeText(rest, " ")) return false;
    text = rest;
    return true;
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

std::string_view SetUpFailureOf(std::string_view plain) {
    std::string_view text = plain;
    while (SkipCommandFailure(text)) {
    }
    for (std::string_view message : words::kSetUpFailures) {
        std::string_view rest = text;
        if (!TakeText(rest, message)) continue;
        if (rest.empty()) return message;
        if (message == words::kOpenFailed && StartsWith(rest, " (") && EndsWith(rest, ")")) return message;
    }
    return {};
}

std::optional<WriteFailureLine> ParseWriteFailure(std::string_view line, std::string_view knownPath) {
    WriteFailureLine failure;
    std::string_view rest = line;
    if (!TakeText(rest, words::kWriteFailureStart)) return std::nullopt;
    std::optional<std::uint64_t> const lost = TakeNumber(rest);
    if (!lost || !TakeText(rest, words::kWriteFailureBytesTo) || !EndsWith(rest, ".")) return std::nullopt;
    failure.bytesLost = *lost;
    rest.remove_suffix(1);
    // The place where the file ends comes last; read it from the end, since
    // the path before it may hold anything.
    std::size_t const ends = rest.rfind(words::kWriteFailureEnds);
    if (ends != std::string_view::npos && EndsWith(rest, words::kWriteFailureHalves)) {
        std::string_view place = rest.substr(ends + words::kWriteFailureEnds.size());
        std::optional<std::uint64_t> const byte = TakeNumber(place);
        bool const comma = TakeText(place, words::kWriteFailureAfter);
        std::optional<std::uint64_t> const halves = TakeNumber(place);
        if (byte && comma && halves && place == words::kWriteFailureHalves) {
            failure.endByte = byte;
            failure.wholeHalves = halves;
            rest = rest.substr(0, ends);
        }
    }
    // PATH: REASON. The path may hold ": " itself; the reason (a system's
    // text) does not.
    std::string_view const colon = words::kWriteFailureReason;
    std::size_t split = std::string_view::npos;
    if (!knownPath.empty() && StartsWith(rest, knownPath) && StartsWith(rest.substr(knownPath.size()), colon))
        split = knownPath.size();
    else
        split = rest.rfind(colon);
    if (split == std::string_view::npos) return std::nullopt;
    failure.path = std::string(rest.substr(0, split));
    failure.reason = std::string(rest.substr(split + colon.size()));
    return failure;
}

LineReading ReportReader::Line(std::string_view raw) {
    std::string const plain = PlainLine(raw);
    LibraryReport& r = report_;
    LineReading reading{VerboseOnly(plain), RedLine(plain), false};
    if (EndsWith(plain, words::kErrorCountSuffix)) {
        // "%d": a count beyond an int's range is no count the library printed.
        std::string_view text = plain;
        bool const negative = TakeText(text, "-");
        std::optional<std::uint64_t> const count = TakeNumber(text);
        std::size_t const close = text.find(words::kErrorCountShareClose);
        if (count && *count <= (negative ? 2147483648u : 2147483647u) && TakeText(text, words::kErrorCountShareOpen) &&
            close != std::string_view::npos && !r.errorCount) {
            r.errorCount = negative ? -static_cast<std::int64_t>(*count) : static_cast<std::int64_t>(*count);
            r.errorPercent = std::string(text.substr(0, text.find(words::kErrorCountShareClose)));
        }
    } else if (plain == words::kHalted) {
        r.halted = true;
    } else if (plain == words::kErrorLogFailed) {
        r.errorLogFailed = true;
    } else if (plain == words::kDmaStartFailed) {
        r.dmaStartFailed = true;
    } else if (std::optional<WriteFailureLine> failure = ParseWriteFailure(plain, knownPath_)) {
        if (!r.writeFailure) r.writeFailure = std::move(failure);
    } else if (std::optional<double> seconds = NumberAfter(plain, words::kTransferTime)) {
        r.transferSeconds = seconds;
    } else if (std::optional<double> rate = NumberAfter(plain, words::kRate)) {
        r.rateMiBps = rate;
    } else if (StartsWith(plain, words::kBoardList)) {
        std::string_view text = std::string_view(plain).substr(words::kBoardList.size());
        std::optional<std::uint64_t> const count = TakeNumber(text);
        if (count && *count <= UINT32_MAX) r.boardCount = static_cast<unsigned>(*count);
        // "[i]->bb:dd.f" for each board, in list order.
        std::string_view const arrow = words::kBoardEntryArrow;
        for (std::size_t at = text.find(arrow); at != std::string_view::npos; at = text.find(arrow, at + arrow.size())) {
            std::string_view location = text.substr(at + arrow.size());
            location = location.substr(0, location.find(' '));
            r.boardLocations.emplace_back(location);
        }
    } else if (StartsWith(plain, words::kPromptStart)) {
        r.prompted = true;
        reading.prompt = true;
    } else if (StartsWith(plain, words::kWidthNegotiatedLabel)) {
        r.boardReported = true;
    } else if (r.setUpFailure.empty() && !SetUpFailureOf(plain).empty()) {
        r.setUpFailure = plain;
    }
    return reading;
}

void ReportReader::Take(std::string_view bytes, LineSink const& sink) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (;;) {
        std::string_view const rest = std::string_view(pending_).substr(start);
        std::string_view const window = rest.substr(0, kLongestLibraryLine);
        std::size_t end = LineEnd(window, false);
        if (end == std::string_view::npos) {
            if (rest.size() < kLongestLibraryLine) break;
            end = kLongestLibraryLine;
        }
        std::string_view const raw = rest.substr(0, end);
        LineReading const reading = Line(raw);
        sink(raw, reading);
        start += end;
    }
    pending_.erase(0, start);
}

void ReportReader::Finish(LineSink const& sink) {
    if (!pending_.empty()) {
        LineReading const reading = Line(pending_);
        sink(pending_, reading);
    }
    pending_.clear();
}

LibraryReport ReadLibraryReport(std::string_view text, std::string_view knownPath) {
    ReportReader reader{std::string(knownPath)};
    auto const ignore = [](std::string_view, LineReading const&) {};
    reader.Take(text, ignore);
    reader.Finish(ignore);
    return reader.Report();
}

}  // namespace vemo
