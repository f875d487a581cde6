/*
 * Turns a packed capture into a SigMF recording, a data file and a JSON metadata file beside it.
 * ReadStatsRecord or ReadErrorLog first fills a run record with the data errors' times and whether
 * the run halted. ConvertToSigmf then streams the input once, widening 10-bit samples, hashing and
 * writing as it goes. The metadata follows, because it needs the digest and the sample count, and
 * HalfOfErrorTime turns error times into annotated stretches of samples. Both files are written
 * under partial names and renamed at the end.
 */
#include "sigmf_convert.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "capture_request.h"
#include "file_layout.h"
#include "host_os.h"

namespace vemo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr char kSigmfVersion[] = "1.0.0";

ExitStatus Fail(ExitStatus status, std::string const& why) {
    std::fprintf(stderr, "vemo-stream: convert: %s\n", why.c_str());
    return status;
}

// Takes off one SigMF suffix, so "x", "x.sigmf-data" and "x.sigmf-meta" lead to the same pair of
// files. A path that is nothing but a suffix stays whole, as its base would be empty.
std::string Base(std::string path) {
    for (char const* suffix : {".sigmf-data", ".sigmf-meta"}) {
        std::string const s = suffix;
        if (path.size() > s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0) {
            path.resize(path.size() - s.size());
            break;
        }
    }
    return path;
}

// The partial files of a conversion, removed unless it completes, also
// when it is interrupted. Only those it made itself: a name that was taken
// is someone else's file.
struct PartialFiles {
    std::vector<std::string> paths;
    RemovedIfInterrupted interrupted;
    bool keep = false;
    std::unique_ptr<NewFile> Create(std::string const& path, std::string& error) {
        std::unique_ptr<NewFile> file = NewFile::Create(path, error);
        if (file) {
            // Noted only after the file was made; a path noted earlier could get someone else's
            // file deleted.
            paths.push_back(path);
            interrupted.Add(path);
        }
        return file;
    }
    // Removal ignores errors through ec: a destructor must not throw, and a listed file may
    // already have been renamed away.
    ~PartialFiles() {
        if (keep) return;
        std::error_code ec;
        for (std::string const& p : paths) fs::remove(p, ec);
    }
};

}  // namespace

// Returns an empty string for a time it accepts, otherwise the message to show. It checks the
// shape alone, not the ranges of month, day or hour.
std::string DatetimeProblem(std::string const& text) {
    // YYYY-MM-DDTHH:MM:SS[.f...]Z
    auto digits = [&](std::size_t at, std::size_t n) {
        if (at + n > text.size()) return false;
        for (std::size_t i = at; i < at + n; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    bool ok = text.size() >= 20 && digits(0, 4) && text[4] == '-' && digits(5, 2) && text[7] == '-' && digits(8, 2) &&
              text[10] == 'T' && digits(11, 2) && text[13] == ':' && digits(14, 2) && text[16] == ':' &&
              digits(17, 2) && text.back() == 'Z';
    // Twenty characters are the form without a fraction. With one, a dot and at least one digit
    // must stand before the Z: "06.789Z" checks three digits from index 20, while "06.Z" is
    // refused.
    if (ok && text.size() > 20) ok = text[19] == '.' && text.size() > 21 && digits(20, text.size() - 21);
    if (ok) return {};
    return "\"" + text + "\" is not a UTC time as core:datetime takes it (2026-12-24T13:05:06.789Z)";
}

bool ReadStatsRecord(std::string const& path, RunRecord& record, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the stats file " + path;
        return false;
    }
    std::string line, last;
    // The last line that begins with a brace wins, so other text and earlier records in the file
    // are passed over.
    while (std::getline(in, line))
        if (!line.empty() && line.front() == '{') last = line;
    // With exceptions turned off, bad JSON gives a discarded value, which is no object and so
    // fails the check below.
    ordered_json stats = ordered_json::parse(last, nullptr, false);
    if (last.empty() || !stats.is_object()) {
        error = path + " holds no stats line of vemo-stream capture --stats";
        return false;
    }
    // A member that is missing or of another type leaves the record's field as it was. On a
    // failure further down, the record may already be partly changed.
    if (stats.contains("started") && stats["started"].is_string()) record.started = stats["started"];
    if (stats.contains("halted") && stats["halted"].is_boolean()) record.halted = stats["halted"];
    if (stats.contains("errorTimes") && stats["errorTimes"].is_array()) {
        record.errorTimes.clear();
        for (auto const& t : stats["errorTimes"]) {
            if (!t.is_number()) {
                error = path + ": errorTimes holds something that is not a number of seconds";
                return false;
            }
            record.errorTimes.push_back(t.get<double>());
        }
    }
    return true;
}

bool ReadErrorLog(std::string const& path, RunRecord& record, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the error log " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    record.errorTimes.clear();
    // A halted run's log is exactly these three characters. With a newline after them the text
    // would go to the loop below and be refused as no time.
    record.halted = text.str() == "Err";
    if (record.halted) return true;
    std::string line;
    while (std::getline(text, line)) {
        if (line.empty()) continue;
        char* end = nullptr;
        double const t = std::strtod(line.c_str(), &end);
        // The whole line must be one number: "12.5 s" fails on what follows the number, and the
        // negated comparison refuses NaN as well as negative times.
        if (end == line.c_str() || *end != '\0' || !(t >= 0)) {
            error = path + ": \"" + line + "\" is not a time in seconds";
            return false;
        }
        record.errorTimes.push_back(t);
    }
    return true;
}

std::uint64_t HalfOfErrorTime(double seconds, double halfSeconds, std::uint64_t halves) {
    double const k = std::round(seconds / halfSeconds - 1.0);
    // Times before the first half's end land here, and so does NaN.
    if (!(k > 0)) return 0;
    // Times past the end go to the last half. Zero halves are handled apart because halves - 1
    // would wrap around.
    return halves == 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(k), halves - 1);
}

ExitStatus ConvertToSigmf(ConvertRequest const& request) {
    // The mode must be one LayoutOf has a layout for, since the result is dereferenced at once.
    FileLayout const& layout = *LayoutOf(request.mode);
    if (layout.sampleBits == 0)
        return Fail(kExitUsage,
                    "mode 0 holds the board's words as captured, not I/Q "
                    "samples: convert a capture re-packed by mode 1, 2 or 3");
    if (!request.record.started.empty() && !DatetimeProblem(request.record.started).empty())
        return Fail(kExitUsage, DatetimeProblem(request.record.started));
    // The length of a half in seconds is its sample count over the rate, so without a rate the
    // times cannot be placed. Refused here, before a file is made.
    if (!request.record.errorTimes.empty() && !request.sampleRate)
        return Fail(kExitUsage,
                    "the run's error log holds " + std::to_string(request.record.errorTimes.size()) +
                        " data errors, whose times fall on halves only at a known rate: give --sample-rate");

    std::string const base = Base(request.output);
    std::string const dataPath = base + ".sigmf-data", metaPath = base + ".sigmf-meta";
    std::error_code ec;
    if (!request.force && (fs::exists(dataPath, ec) || fs::exists(metaPath, ec)))
        return Fail(kExitCannotWrite, base + ".sigmf-data or .sigmf-meta exists; --force replaces them");

    // Written under names of their own and renamed at the end, so a failure
    // leaves any earlier recording as it was.
    std::string const dataPartial = dataPath + ".partial", metaPartial = metaPath + ".partial";
    // Declared ahead of the NewFile objects, so that on an early return they are destroyed before
    // their files are removed.
    PartialFiles partial;
    std::string error;
    std::unique_ptr<NewFile> data = partial.Create(dataPartial, error);
    if (!data) return Fail(kExitCannotWrite, error);
    std::unique_ptr<Sha512> digest = Sha512::Create(error);
    if (!digest) return Fail(kExitCannotWrite, error);

    std::uint64_t components = 0;
    std::vector<std::int16_t> values;
    std::vector<std::uint8_t> bytes;
    bool written = true;
    InputRead input;
    input.limit = request.inputLimit;
    ExitStatus const read = ReadGroups("convert", request.input, layout, input, [&](std::uint8_t const* in, std::size_t n) {
        std::uint8_t const* out = in;
        std::size_t outBytes = n;
        // Each group is unpacked to 16-bit values and the output grows: with groups of 5 bytes and
        // 4 values, 10 bytes in become 8 values and 16 bytes out.
        if (layout.sampleBits == 10) {
            // No packed 10-bit type in SigMF: 16-bit little-endian words.
            std::size_t const count = n / layout.groupBytes * layout.valuesPerGroup;
            values.resize(count);
            bytes.resize(2 * count);
            UnpackComponents(layout, in, n, values.data());
            for (std::size_t k = 0; k < count; ++k) {
                // Made unsigned and split by hand, low byte first, so the file's byte order does
                // not depend on the machine: -2 becomes FE FF.
                auto const v = static_cast<std::uint16_t>(values[k]);
                bytes[2 * k] = static_cast<std::uint8_t>(v);
                bytes[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
            }
            out = bytes.data();
            outBytes = bytes.size();
        }
        components += n / layout.groupBytes * layout.valuesPerGroup;
        // The digest takes the bytes as written, not as read, because core:sha512 describes the
        // data file.
        digest->Update(out, outBytes);
        written = data->Write(out, outBytes, error);
        return written;
    });
    if (read != kExitOk) return read;
    if (!written || !data->Sync(error)) return Fail(kExitCannotWrite, error);
    // Let go of before the rename, which Windows can refuse while a file is open.
    data.reset();

    std::uint64_t const samples = components / 2;
    std::uint64_t const inputBytes = input.bytes;
    // A file cut short of a whole half (a test's, a stretch of one) still
    // has its last half marked.
    std::uint64_t const halves = (inputBytes + kHalfBytes - 1) / kHalfBytes;
    std::uint64_t const samplesPerHalf = kHalfBytes / layout.groupBytes * layout.valuesPerGroup / 2;

    // Built apart and put together at the end: members of an ordered_json
    // move when another is added, so no reference into it is held.
    ordered_json global;
    global["core:datatype"] = layout.sampleBits == 8 ? "ci8" : "ci16_le";
    global["core:version"] = kSigmfVersion;
    if (request.sampleRate) global["core:sample_rate"] = *request.sampleRate;
    global["core:sha512"] = digest->HexDigest();
    global["core:hw"] = request.hw;
    global["core:recorder"] = "vemo-stream " VEMO_VERSION;
    std::string description = "capture " +
                              (request.input == "-" ? InputName(request.input)
                                                    : fs::path(request.input).filename().string()) +
                              ", mode " +
                              std::to_string(request.mode) + " (" + layout.name + ")";
    if (layout.sampleBits == 10) description += ", its 10-bit samples sign-extended to 16 bits";
    if (request.record.halted) description += "; a data error halted the capture after its last sample";
    global["core:description"] = description;
    ordered_json capture;
    capture["core:sample_start"] = 0;
    if (!request.record.started.empty()) capture["core:datetime"] = request.record.started;
    ordered_json annotations = ordered_json::array();

    // One annotation per half the log marks, in the order of the file.
    std::vector<std::pair<std::uint64_t, std::vector<double>>> marked;
    if (request.sampleRate && halves > 0) {
        double const halfSeconds = static_cast<double>(samplesPerHalf) / *request.sampleRate;
        // The map gathers several errors of one half into one annotation and keeps the halves in
        // ascending order.
        std::map<std::uint64_t, std::vector<double>> byHalf;
        for (double t : request.record.errorTimes) byHalf[HalfOfErrorTime(t, halfSeconds, halves)].push_back(t);
        for (auto const& [half, times] : byHalf) {
            std::string when;
            for (double t : times) {
                char text[32];
                std::snprintf(text, sizeof text, "%s%.3f s", when.empty() ? "" : ", ", t);
                when += text;
            }
            ordered_json note;
            note["core:sample_start"] = half * samplesPerHalf;
            // The last half may be short: with 1000 samples a half and 2500 in all, half 2 starts
            // at 2000 and gets 500.
            note["core:sample_count"] = std::min(samplesPerHalf, samples - half * samplesPerHalf);
            note["core:label"] = "data error";
            note["core:comment"] = "half " + std::to_string(half) +
                                   " of the file: the board flagged a data error "
                                   "(logged at " +
                                   when + "); its samples may be lost or damaged";
            annotations.push_back(note);
        }
    }
    // The count and the datatype are taken for the closing message before the objects that hold
    // them are moved away.
    std::size_t const annotationCount = annotations.size();
    std::string const datatype = global["core:datatype"];
    ordered_json meta;
    meta["global"] = std::move(global);
    meta["captures"] = ordered_json::array({std::move(capture)});
    meta["annotations"] = std::move(annotations);

    std::unique_ptr<NewFile> metaFile = partial.Create(metaPartial, error);
    if (!metaFile) return Fail(kExitCannotWrite, error);
    std::string const text = meta.dump(2) + "\n";
    if (!metaFile->Write(text.data(), text.size(), error) || !metaFile->Sync(error))
        return Fail(kExitCannotWrite, error);
    metaFile.reset();

    // The metadata is renamed only if the data was. After a failure keep is still false, so what
    // remains under a partial name is removed.
    fs::rename(dataPartial, dataPath, ec);
    if (!ec) fs::rename(metaPartial, metaPath, ec);
    if (ec) return Fail(kExitCannotWrite, "cannot rename into " + base + ": " + ec.message());
    partial.keep = true;
    std::printf("%s.sigmf-data: %llu samples of %s; %s.sigmf-meta: %zu annotations\n", base.c_str(),
                static_cast<unsigned long long>(samples), datatype.c_str(), base.c_str(), annotationCount);
    return kExitOk;
}

}  // namespace vemo
