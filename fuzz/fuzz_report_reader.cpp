// The host's reader of the library's text over arbitrary text, read whole
// and passed on in pieces (as a pipe's reads cut it), quiet or not. Besides
// no crash and no hang, it asserts that the reader takes nothing the library
// did not say: a set-up failure is read only from a line that is one, an
// error count, a halt and a failed write only from their own lines, and the
// passing loses and adds no byte.
//
// The first byte chooses: bit 0 quiet, bits 1 to 7 the piece size (1 to 128).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/report_words.h"
#include "library/report_reader.h"
#include "library/text_passing.h"

namespace {

namespace words = engine::words;

void Check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    bool const quiet = (data[0] & 1) != 0;
    std::size_t const piece = (data[0] >> 1) + 1u;
    std::string_view const text(reinterpret_cast<char const*>(data + 1), size - 1);
    std::string const path = "/x";

    // Whole, keeping every line the reader cut.
    vemo::ReportReader reader(path);
    std::vector<std::string> plains;
    std::string cut;
    auto const keep = [&](std::string_view raw, vemo::LineReading const&) {
        Check(raw.size() <= vemo::kLongestLibraryLine);
        cut += raw;
        plains.push_back(vemo::PlainLine(raw));
    };
    reader.Take(text, keep);
    reader.Finish(keep);
    Check(cut == text);
    vemo::LibraryReport const& report = reader.Report();
    auto const anyLine = [&](auto const& is) {
        for (std::string const& plain : plains)
            if (is(plain)) return true;
        return false;
    };
    if (!report.setUpFailure.empty()) {
        std::string_view const message = vemo::SetUpFailureOf(report.setUpFailure);
        Check(!message.empty() && report.setUpFailure.find(message) != std::string::npos);
        Check(anyLine([&](std::string const& plain) { return plain == report.setUpFailure; }));
    }
    if (report.errorCount)
        Check(anyLine([](std::string const& plain) { return plain.ends_with(words::kErrorCountSuffix); }));
    if (report.halted) Check(anyLine([](std::string const& plain) { return plain == words::kHalted; }));
    if (report.writeFailure)
        Check(anyLine([](std::string const& plain) { return plain.starts_with(words::kWriteFailureStart); }));

    // In pieces, through the passing: not quiet, every byte passes but the
    // host's mark (the first NUL byte).
    vemo::LibraryText passing(quiet, path);
    passing.EchoPromptAnswer("1");
    std::string passed;
    for (std::size_t at = 0; at < text.size(); at += piece)
        for (vemo::PassedText const& p : passing.Take(text.substr(at, piece))) passed += p.bytes;
    for (vemo::PassedText const& p : passing.Finish()) passed += p.bytes;
    if (!quiet && passing.Report().prompted == false) {
        std::string unmarked(text);
        std::size_t const mark = unmarked.find('\0');
        if (mark != std::string::npos) unmarked.erase(mark, 1);
        Check(passed == unmarked);
    }
    if (!passing.Report().setUpFailure.empty())
        Check(!vemo::SetUpFailureOf(passing.Report().setUpFailure).empty());
    return 0;
}
