/*
 * Writes a capture of mode 1, 2 or 3 as a SigMF recording: signed integer I/Q data, unless only
 * metadata is wanted, and JSON that describes it and marks where data errors may lie.
 * UseStatsBeside can fill the request's record from a stats line next to the input, so it has to
 * run before ConvertToSigmf. The conversion first refuses names, modes and rates that do not fit,
 * then streams the input through ReadGroups into a partial file, then builds the metadata from the
 * totals. Final names come at the end, and PartialFiles removes what an early return leaves.
 */
#include "file/sigmf_convert.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "capture/request.h"
#include "file/layout.h"
#include "os/files.h"
#include "os/sha512.h"
#include "os/signals.h"
#include "os/standard_streams.h"
#include "file/loss_placement.h"
#include "file/utc_time.h"

namespace vemo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr char kSigmfVersion[] = "1.0.0";

ExitStatus Fail(ExitStatus status, std::string const& why) {
    std::fprintf(stderr, "vemo-stream: convert: %s\n", why.c_str());
    return status;
}

// Strips one ending, so OUT may be given with or without it: cap.sigmf-meta gives cap. A name that
// is nothing but the ending is kept, since stripping would leave it empty.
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
            paths.push_back(path);
            interrupted.Add(path);
        }
        return file;
    }
    // Runs on every return from ConvertToSigmf after the object exists. The error code is not
    // looked at, so a file that cannot be removed, or was already renamed, changes nothing in the
    // status returned.
    ~PartialFiles() {
        if (keep) return;
        std::error_code ec;
        for (std::string const& p : paths) fs::remove(p, ec);
    }
};

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// The logged times of a range, the first few and the last when there are many.
std::string TimesText(std::vector<double> const& times) {
    std::string text;
    // Up to 6 times are listed in full; 10 give the first 4, the last and "(10 times)".
    std::size_t const shown = times.size() <= 6 ? times.size() : 4;
    for (std::size_t i = 0; i < shown; ++i) text += (i ? ", " : "") + Seconds(times[i]);
    if (shown < times.size())
        text += ", ... " + Seconds(times.back()) + " (" + std::to_string(times.size()) + " times)";
    return text;
}

// Words one annotation: the place first, then the logged errors, then those known only by number
// or not even that, and last how firm the place is. `lost` is left out of the text when it is not
// known.
std::string RangeComment(LossRange const& range, std::optional<double> lost, std::string const& unplaceable) {
    std::string const where = range.firstHalf == range.lastHalf
                                  ? "half " + std::to_string(range.firstHalf) + " of the file"
                                  : "halves " + std::to_string(range.firstHalf) + " to " +
                                        std::to_string(range.lastHalf) + " of the file";
    std::string text = where + ": ";
    if (!range.times.empty()) {
        text += std::to_string(range.times.size()) + (range.times.size() == 1 ? " data error" : " data errors") +
                " the board flagged (logged at " + TimesText(range.times) + ")";
        // The joining words depend on what follows; PlaceLosses sets unlogged errors or the
        // unknown count, not both, since without a count it has no number to give.
        if (range.unlogged > 0 || range.countUnknown) text += ", and ";
    }
    if (range.unlogged > 0)
        text += std::to_string(range.unlogged) +
                " more past the 256 times the library logs, which came after its last logged time and so lie "
                "somewhere from the first half of this stretch to the end";
    if (range.countUnknown) text += "data errors of a number nobody knows (the log was cut short) from here to the end";
    if (!unplaceable.empty()) {
        text += "; " + unplaceable + ", so they lie somewhere in the file";
    } else if (range.firstHalf == range.lastHalf) {
        // PlaceLosses lets a range reach past its first half and then cuts it to the file, so a
        // single half here is the file's last one.
        text += "; this half's samples may be lost or damaged";
    } else {
        text += "; certain: each flagged half lies in this stretch, and the samples its error cost, if any, in "
                "the two halves after it; the capture clock ran on";
        if (lost) text += " for up to " + Seconds(*lost) + " while the full ring held the loop";
        text += ", so a logged time places its half only within a stretch; where in it samples were lost is not known";
    }
    return text;
}

// The recording is two files named from OUT. Standard output ("-" or by
// another name), a device, a pipe or a folder there would put them where the
// user never meant (/dev/stdout.sigmf-data, a folder's hidden .sigmf-data).
std::string OutputNameProblem(std::string const& output) {
    std::string const plan = ": the recording is two files, OUT.sigmf-data and OUT.sigmf-meta; give OUT as "
                             "their name without the endings";
    if (output == "-") return "OUT - (standard output) names no file" + plan;
    // The name is judged without its ending, as the files will be named from it:
    // /dev/stdout.sigmf-data is tested as /dev/stdout.
    std::string const base = Base(output);
    if (IsStandardOutput(base) || !ClosedStandardStream(base).empty())
        return "OUT " + output + " is a standard stream" + plan;
    std::error_code ec;
    // The system's folders of devices and of processes' descriptors take no
    // recording (/dev/stderr, /dev/fd/2, /proc/self/fd/1 are links there).
    fs::path const folder = fs::weakly_canonical(fs::absolute(base, ec).parent_path(), ec);
    // The rfind from position 0 tests for a prefix, so folders below /proc are refused too, while
    // /dev is refused as the direct folder. A path that cannot be resolved skips this test.
    if (!ec && (folder == "/dev" || folder == "/proc" || folder.string().rfind("/proc/", 0) == 0))
        return "OUT " + output + " is in " + folder.string() + ", the system's own" + plan;
    fs::file_status const there = fs::status(base, ec);
    if (fs::is_directory(there)) return "OUT " + output + " is a folder" + plan;
    if (fs::exists(there) && !fs::is_regular_file(there)) return "OUT " + output + " is not a file's name" + plan;
    return {};
}

}  // namespace

// Checks the stats line against the capture before taking it over: it has to be readable, and any
// output name and size it gives have to match. A mismatch is not an error; it is printed, the
// request keeps its record and the caller gets false.
bool UseStatsBeside(ConvertRequest& request) {
    std::string const path = StatsBeside(request.input);
    if (path.empty()) return false;
    RunRecord record;
    std::string error;
    std::string why;
    std::error_code ec;
    if (!ReadStatsRecord(path, record, error)) {
        why = error;
    } else if (!record.output.empty() && record.output != "-" &&  // standard output names no file
               fs::path(record.output).filename() != fs::path(request.input).filename()) {
        // File names are compared without folders, so a capture moved together with its stats line
        // still matches. A record with no output name passes this test.
        why = "it is the stats line of " + record.output;
    } else if (std::uintmax_t const size = fs::file_size(request.input, ec);
               !ec && record.bytes && *record.bytes != size) {
        // A record without a byte count, or a size that cannot be read, is no reason to refuse.
        why = "it says its capture held " + std::to_string(*record.bytes) + " bytes, and " + request.input +
              " holds " + std::to_string(size);
    }
    if (!why.empty()) {
        std::printf("convert: %s, beside the capture, is not used (%s); --stats names the capture's own\n",
                    path.c_str(), why.c_str());
        return false;
    }
    // An error log given as well holds the same times, read over these.
    request.record = std::move(record);
    std::printf("convert: the rate, the start and the errors from %s, the stats line beside the capture\n",
                path.c_str());
    return true;
}

// Goes from the cheap refusals to the reading: the checks down to the one for existing files leave
// the disk untouched. The mode must be 0 to 3, as LayoutOf gives nullptr for others.
ExitStatus ConvertToSigmf(ConvertRequest const& request) {
    if (std::string const problem = OutputNameProblem(request.output); !problem.empty())
        return Fail(kExitUsage, problem);
    FileLayout const& layout = *LayoutOf(request.mode);
    if (layout.sampleBits == 0)
        return Fail(kExitUsage,
                    "mode 0 holds the board's words as captured, not I/Q "
                    "samples: convert a capture re-packed by mode 1, 2 or 3");
    RunRecord const& record = request.record;
    if (!record.started.empty() && !DatetimeProblem(record.started).empty())
        return Fail(kExitUsage, DatetimeProblem(record.started));
    if (record.mode && *record.mode != request.mode)
        return Fail(kExitUsage, "the stats line is of a mode " + std::to_string(*record.mode) +
                                    " capture, not of mode " + std::to_string(request.mode));
    // A half holds 2097152 / 8 x 8 / 2 = 1048576 complex samples in mode 1, 786432 in mode 2 and
    // 524288 in mode 3. The division by 2 turns components into I/Q pairs.
    std::uint64_t const samplesPerHalf = kHalfBytes / layout.groupBytes * layout.valuesPerGroup / 2;
    double const samplesPerByte = static_cast<double>(samplesPerHalf) / static_cast<double>(kHalfBytes);

    // The rate: the capture's own, which a given one must agree with.
    std::optional<MeasuredRate> const measured = RecordRate(record);
    std::optional<double> sampleRate = request.sampleRate;
    double tolerance = 0.001;  // a rate given alone is taken as the board's
    if (measured) {
        // In mode 2 there are 786432 / 2097152 = 0.375 samples a byte, so 200 MB/s is 75 million
        // samples a second.
        double const own = measured->bytesPerSecond * samplesPerByte;
        char text[320];
        std::snprintf(text, sizeof text,
                      "the stats line gives the board's rate as %.6g MB/s where the capture kept real time, "
                      "%.6g complex samples a second in mode %d",
                      measured->bytesPerSecond / 1e6, own, request.mode);
        // Only a rate off by more than the measure's own doubt, and a
        // percent, contradicts it.
        if (sampleRate && std::fabs(*sampleRate / own - 1) > std::max(measured->tolerance, 0.01)) {
            char given[64];
            std::snprintf(given, sizeof given, "--sample-rate %.6g", *sampleRate);
            return Fail(kExitUsage, std::string(given) + " contradicts the capture: " + text);
        }
        // A given rate wins over the measured one, but the tolerance grows to cover their
        // distance: 0.5% off a measure good to 0.1% makes 0.005, and the ranges of PlaceLosses
        // widen with it.
        tolerance = sampleRate ? std::max(measured->tolerance, std::fabs(*sampleRate / own - 1)) : measured->tolerance;
        if (!sampleRate) {
            // To the digits the measure holds, so the figure claims no more.
            int const digits = std::max(3, static_cast<int>(std::ceil(-std::log10(measured->tolerance))) + 1);
            // A tolerance of 0.0005 gives 4 + 1 = 5 digits, so 74998765 is written as 7.4999e+07
            // and read back as 74999000. Three digits is the least.
            char rounded[40];
            std::snprintf(rounded, sizeof rounded, "%.*e", digits - 1, own);
            sampleRate = std::strtod(rounded, nullptr);
        }
    }
    // In mode 2, 786432 samples at 75 million a second make a half of 0.0105 s. 0 stands for no
    // known rate, as PlaceLosses reads it.
    double const halfSeconds = sampleRate ? static_cast<double>(samplesPerHalf) / *sampleRate : 0.0;
    LossFacts loss;
    loss.errorTimes = record.errorTimes;
    loss.dataErrors = record.dataErrors;
    loss.halted = record.halted;
    loss.halfSeconds = halfSeconds;
    loss.rateTolerance = tolerance;
    loss.transferSeconds = record.transferSeconds;
    loss.result = record.result;
    // Whether the errors can be placed does not hang on the file's length.
    loss.halves = 1;
    // A trial run for the reason alone. One half is used and not none, because PlaceLosses returns
    // for an empty file before it sets a reason. A capture counted without errors gives no reason
    // either, so it converts without a rate.
    std::string const unplaceable = PlaceLosses(loss).unplaceable;
    if (!unplaceable.empty() && !request.unplacedErrors) {
        std::string const count = record.dataErrors ? std::to_string(*record.dataErrors) : "an unknown number of";
        // Giving a rate helps when the rate is missing; a log cut short gets no such hint.
        std::string const hint = halfSeconds > 0 ? "" : ": give --sample-rate, or --stats with a line that gives the rate";
        return Fail(kExitUsage, "the capture counted " + count + " data errors, which cannot be placed in the file: " +
                                    unplaceable + hint +
                                    " (--unplaced-errors writes the recording with the whole stretch they may lie "
                                    "in annotated)");
    }

    std::string const base = Base(request.output);
    std::string const dataPath = base + ".sigmf-data", metaPath = base + ".sigmf-meta";
    std::error_code ec;
    // Either file counts as an earlier recording, also when only metadata is to be written.
    if (!request.force && (fs::exists(dataPath, ec) || fs::exists(metaPath, ec)))
        return Fail(kExitCannotWrite, base + ".sigmf-data or .sigmf-meta exists; --force replaces them");

    // Written under names of their own and renamed at the end, so a failure
    // leaves any earlier recording as it was.
    std::string const dataPartial = dataPath + ".partial", metaPartial = metaPath + ".partial";
    // Declared before the file objects, so it is destroyed after them and removes the files once
    // those are gone.
    PartialFiles partial;
    std::string error;
    // A recording of metadata alone reads the capture to its end for its
    // length and writes no data.
    bool const withData = !request.metadataOnly;
    std::unique_ptr<NewFile> data;
    std::unique_ptr<Sha512> digest;
    if (withData) {
        data = partial.Create(dataPartial, error);
        if (!data) return Fail(kExitCannotWrite, error);
        digest = Sha512::Create(error);
        if (!digest) return Fail(kExitCannotWrite, error);
    }

    std::uint64_t components = 0;
    std::vector<std::int16_t> values;
    std::vector<std::uint8_t> bytes;
    // `written` outlives the reading because ReadGroups returns kExitOk when the callback stops
    // it; without it a failed write would pass for the end of the input.
    bool written = true;
    InputRead input;
    input.limit = request.inputLimit;
    ExitStatus const read = ReadGroups("convert", request.input, layout, input, [&](std::uint8_t const* in, std::size_t n) {
        std::uint8_t const* out = in;
        std::size_t outBytes = n;
        if (layout.sampleBits == 10) {
            // No packed 10-bit type in SigMF: 16-bit little-endian words,
            // at full scale as readers of ci16 take it (x 64 is exact and
            // undone by a shift), unless the raw values are asked for.
            int const shift = request.rawScale ? 0 : 6;
            std::size_t const count = n / layout.groupBytes * layout.valuesPerGroup;
            values.resize(count);
            bytes.resize(2 * count);
            UnpackComponents(layout, in, n, values.data());
            for (std::size_t k = 0; k < count; ++k) {
                // The shift works on unsigned bits, so negative values are well defined: -512 is
                // 0xFE00, and shifted by 6 and cut to 16 bits it is 0x8000, which reads as -32768.
                // The highest value, 511, becomes 32704.
                auto const v = static_cast<std::uint16_t>(static_cast<std::uint16_t>(values[k]) << shift);
                // Written byte by byte, low one first, so the file is little-endian on any host.
                bytes[2 * k] = static_cast<std::uint8_t>(v);
                bytes[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
            }
            out = bytes.data();
            outBytes = bytes.size();
        }
        components += n / layout.groupBytes * layout.valuesPerGroup;
        if (!withData) return true;
        // The digest covers the bytes as written, after any widening, not the bytes of the
        // capture.
        digest->Update(out, outBytes);
        written = data->Write(out, outBytes, error);
        return written;
    });
    if (read != kExitOk) return read;
    // Sync is tried only after the writes have succeeded, so `error` holds the first failure.
    if (withData && (!written || !data->Sync(error))) return Fail(kExitCannotWrite, error);
    data.reset();

    std::uint64_t const samples = components / 2;
    std::uint64_t const inputBytes = input.bytes;
    // A file cut short of a whole half (a test's, a stretch of one) still
    // has its last half marked.
    std::uint64_t const halves = (inputBytes + kHalfBytes - 1) / kHalfBytes;

    // Built apart and put together at the end: members of an ordered_json
    // move when another is added, so no reference into it is held.
    ordered_json global;
    // Modes 1 and 3 pass through as they are; mode 2 was widened above, so it shares the 16-bit
    // type.
    global["core:datatype"] = layout.sampleBits == 8 ? "ci8" : "ci16_le";
    global["core:version"] = kSigmfVersion;
    if (sampleRate) global["core:sample_rate"] = *sampleRate;
    if (withData)
        global["core:sha512"] = digest->HexDigest();
    else
        global["core:metadata_only"] = true;
    global["core:hw"] = request.hw;
    global["core:recorder"] = "vemo-stream " VEMO_VERSION;
    std::string description = "capture " +
                              (request.input == "-" ? InputName(request.input)
                                                    : fs::path(request.input).filename().string()) +
                              ", mode " +
                              std::to_string(request.mode) + " (" + layout.name + ")";
    // Has to agree with the shift used while converting: 1 << 6 = 64.
    int const scale = layout.sampleBits == 10 && !request.rawScale ? 64 : 1;
    // Without --datetime the first sample's time is the start plus the
    // warm-up halves at the rate.
    bool const datetimeFromRate = !record.startIsFirstSample && !record.started.empty();
    if (layout.sampleBits == 10)
        description += scale == 64 ? ", its 10-bit samples at full scale in 16 bits (each value x 64, "
                                     "vemo:sample_scale; a shift right by 6 gives them back)"
                                   : ", its 10-bit samples sign-extended to 16 bits as they are (-512 to 511)";
    if (record.halted) description += "; a data error halted the capture after its last sample";
    // The text says where the rate came from: none, given alone, or measured alone. A given rate
    // that a measure confirms adds nothing.
    if (!sampleRate) {
        description += "; no rate is known (neither a stats line's nor --sample-rate)";
    } else if (!measured) {
        description += std::string("; core:sample_rate is --sample-rate as given, not the capture's own measure: "
                                   "the annotations' place in the file") +
                       (datetimeFromRate ? " and core:datetime rest" : " rests") + " on it";
    } else if (!request.sampleRate) {
        char doubt[160];
        std::snprintf(doubt, sizeof doubt,
                      "; core:sample_rate is the board's rate as the capture measured it, to within %.2g%%",
                      tolerance * 100);
        description += doubt;
    }

    // The first sample comes two warm-up halves after the transfer's start,
    // which the host saw by polling.
    std::string datetime;
    if (record.startIsFirstSample) {
        datetime = record.started;
    } else if (!record.started.empty() && halfSeconds > 0) {
        // With halves of 0.0105 s the first sample is put 0.021 s after the recorded start.
        datetime = LaterTime(record.started, 2 * halfSeconds, 2);
        description += "; core:datetime is the first sample's time to within about 0.05 s: the transfer's start "
                       "as the host saw it (polled every 50 ms) plus the two warm-up halves, " +
                       Seconds(2 * halfSeconds) + " at the board's rate";
    } else if (!record.started.empty()) {
        datetime = record.started;
        description += "; core:datetime is the transfer's start, to within about 0.05 s; the first sample came "
                       "two warm-up halves later, at a rate nobody gave";
    }
    global["core:description"] = description;
    global["vemo:sample_bits"] = layout.sampleBits;
    global["vemo:sample_scale"] = scale;
    global["core:extensions"] = ordered_json::array({{{"name", "vemo"}, {"version", "1.0.0"}, {"optional", true}}});
    ordered_json capture;
    capture["core:sample_start"] = 0;
    if (!datetime.empty()) capture["core:datetime"] = datetime;
    if (request.frequency) capture["core:frequency"] = *request.frequency;
    ordered_json annotations = ordered_json::array();

    // One annotation over each stretch the errors may lie in, in the order of the file.
    loss.halves = halves;
    // The same facts again, now with the file's real number of halves, which cuts each range to
    // the file.
    LossPlacement const placement = PlaceLosses(loss);
    for (LossRange const& range : placement.ranges) {
        std::uint64_t const first = range.firstHalf * samplesPerHalf;
        ordered_json note;
        note["core:sample_start"] = first;
        // The last half may be partial. In mode 3 a 3 MiB file has 786432 samples; half 1 starts
        // at 524288 and its end, 1048576, is cut to 786432, which leaves 262144. The difference
        // stays positive because ranges end inside the file and its last half holds at least one
        // whole group.
        note["core:sample_count"] = std::min(samples, (range.lastHalf + 1) * samplesPerHalf) - first;
        note["core:label"] = "data error";
        note["core:comment"] = RangeComment(range, placement.lostSeconds, placement.unplaceable);
        annotations.push_back(note);
    }
    // This count and the datatype are taken now because the moves below give up their sources.
    std::size_t const annotationCount = annotations.size();
    std::string const datatype = global["core:datatype"];
    ordered_json meta;
    meta["global"] = std::move(global);
    meta["captures"] = ordered_json::array({std::move(capture)});
    meta["annotations"] = std::move(annotations);

    // The metadata comes last since it holds the digest and the counts of the finished data.
    std::unique_ptr<NewFile> metaFile = partial.Create(metaPartial, error);
    if (!metaFile) return Fail(kExitCannotWrite, error);
    std::string const text = meta.dump(2) + "\n";
    if (!metaFile->Write(text.data(), text.size(), error) || !metaFile->Sync(error))
        return Fail(kExitCannotWrite, error);
    metaFile.reset();

    // The second rename runs only when the first did not fail, so new metadata is not put beside
    // old data.
    if (withData) fs::rename(dataPartial, dataPath, ec);
    if (!ec) fs::rename(metaPartial, metaPath, ec);
    if (ec) return Fail(kExitCannotWrite, "cannot rename into " + base + ": " + ec.message());
    // From here the destructor leaves everything alone; set earlier, a failed rename would leave
    // partial files behind.
    partial.keep = true;
    if (withData) {
        std::printf("%s.sigmf-data: %llu samples of %s; %s.sigmf-meta: %zu annotations\n", base.c_str(),
                    static_cast<unsigned long long>(samples), datatype.c_str(), base.c_str(), annotationCount);
    } else {
        // An older recording's data would be taken for this one's.
        fs::remove(dataPath, ec);
        std::printf("%s.sigmf-meta: metadata only, for %llu samples of %s; %zu annotations\n", base.c_str(),
                    static_cast<unsigned long long>(samples), datatype.c_str(), annotationCount);
    }
    // An empty optional also compares unequal to 0, so an unknown count is reported as well as a
    // known one; a count of 0 with no logged times prints nothing.
    if (record.dataErrors != 0 || !record.errorTimes.empty()) {
        std::string const count = record.dataErrors ? std::to_string(*record.dataErrors) : "an unknown number of";
        std::string text = "convert: the capture counted " + count + " data errors (" +
                           std::to_string(record.errorTimes.size()) + " logged" +
                           (record.halted ? ", one halted it after its last sample" : "") + "): " +
                           std::to_string(placement.placed) + " placed in " + std::to_string(annotationCount) +
                           " annotations";
        // Logged errors past the last half have no annotation, so the number placed can be less
        // than the number counted.
        if (placement.outside > 0)
            text += ", " + std::to_string(placement.outside) + " after the file's last half";
        if (!placement.unplaceable.empty())
            text += "; " + placement.unplaceable + ", so the annotation spans the whole file";
        else if (placement.anyRange)
            text += placement.lostSeconds ? "; some are ranges of halves, since the capture lost up to " +
                                                Seconds(*placement.lostSeconds) + " while its ring was full"
                                          : "; some are ranges of halves from the file's start, since no transfer "
                                            "time tells how much the capture lost";
        else
            text += "; each on its one half";
        std::printf("%s\n", text.c_str());
    }
    // Printed once the files are in place: a missing rate is told, not refused.
    if (!sampleRate) std::printf("convert: the recording has no rate: neither a stats line nor --sample-rate gives one\n");
    if (sampleRate && !measured)
        std::printf("convert: core:sample_rate is --sample-rate %.9g as given: %s, so the annotations' place in the "
                    "file%s rest%s on the rate given\n",
                    *sampleRate,
                    record.fromStats ? "the stats line gives no rate where the capture kept real time"
                                     : "no stats line records the capture's own rate",
                    datetimeFromRate ? " and core:datetime" : "", datetimeFromRate ? "" : "s");
    return kExitOk;
}

}  // namespace vemo
