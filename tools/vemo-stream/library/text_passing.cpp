#include "library/text_passing.h"

namespace vemo {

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
    // Not quiet, the bytes of a line not yet ended pass at once; those of it
    // passed before this call are not passed again.
    std::size_t passedOfLine = reader_.Pending().size();
    reader_.Take(bytes, [&](std::string_view raw, LineReading const& reading) {
        if (silent_) {
        } else if (!quiet_ && passedOfLine > 0) {
            if (passedOfLine < raw.size()) out.push_back({std::string(raw.substr(passedOfLine)), false, marked_});
        } else if (!quiet_ || !reading.verboseOnly) {
            out.push_back({std::string(raw), reading.red, marked_});
        }
        if (reading.prompt && !silent_ && !promptAnswer_.empty())
            out.push_back({promptAnswer_ + "\n", false, marked_});
        passedOfLine = 0;
    });
    std::string_view const pending = reader_.Pending();
    if (!quiet_ && passedOfLine < pending.size()) out.push_back({std::string(pending.substr(passedOfLine)), false, marked_});
    return out;
}

std::vector<PassedText> LibraryText::Finish() {
    std::vector<PassedText> out;
    // Not quiet, the unfinished line has been passed as it came.
    reader_.Finish([&](std::string_view raw, LineReading const& reading) {
        if (quiet_ && !silent_ && !reading.verboseOnly) out.push_back({std::string(raw), reading.red, marked_});
    });
    return out;
}

}  // namespace vemo
