// vemo-stream convert FILE --mode M --to sigmf OUT: a capture as a SigMF
// recording.
#include <cmath>
#include <cstdlib>

#include "command/commands.h"
#include "command/common.h"

namespace vemo {

namespace {

// A rate or a frequency in hertz: a plain number, finite, and above 0, or
// from 0 where 0 means something (a centre frequency at baseband).
CLI::Validator Hertz(std::string const& expected, bool zeroAllowed, std::string const& name) {
    return CLI::Validator(
        [expected, zeroAllowed](std::string& text) -> std::string {
            char* end = nullptr;
            double const value = std::strtod(text.c_str(), &end);
            bool const inRange = zeroAllowed ? value >= 0 : value > 0;
            if (end == text.c_str() || *end != '\0' || !inRange || !std::isfinite(value))
                return "expected " + expected + ", not \"" + text + "\"";
            return {};
        },
        name);
}

}  // namespace

CLI::App* Add(CLI::App& app, ConvertCommand& command) {
    CLI::App* const convert =
        AddSubcommand(app, "convert", "write a capture as a SigMF recording OUT.sigmf-data and OUT.sigmf-meta");
    ConvertRequest& conversion = command.conversion;
    convert->add_option("file", conversion.input, "the capture file, or - for standard input")->required();
    // Mode 0 gets past the range to be refused with its reason.
    convert->add_option("-m,--mode", conversion.mode, "the capture's re-packing, 1 to 3")
        ->required()
        ->check(CLI::Range(0, 3).description("INT in [1 - 3]"));
    convert->add_option("--to", command.format, "the format: sigmf")->required()->check(CLI::IsMember({"sigmf"}));
    convert->add_option("out", conversion.output, "the recording's name, without .sigmf-data")->required();
    convert->add_option("--sample-rate", command.sampleRate, "complex samples per second (core:sample_rate)")
        ->check(Hertz("complex samples per second, a number above 0", false, "RATE"));
    convert
        ->add_option_function<double>(
            "--frequency", [&conversion](double hertz) { conversion.frequency = hertz; },
            "the centre frequency the board was tuned to, in Hz (core:frequency)")
        ->check(Hertz("the centre frequency in Hz, a number of 0 or more", true, "HZ"));
    convert->add_option("--stats", command.statsFile, "the line of capture --stats: the start time and the error log");
    convert->add_option("--errors", command.errorLog, "the library's iqerrors log of the capture");
    convert->add_option("--datetime", command.datetime, "the first sample's time, ISO 8601 UTC (core:datetime)");
    convert->add_option("--hw", conversion.hw, "the recording hardware (core:hw)")->capture_default_str();
    convert->add_flag("--force", conversion.force, "replace a recording of that name");
    convert->add_flag("--raw-scale", conversion.rawScale,
                      "mode 2: keep the 10-bit values as they are (-512 to 511) instead of full-scale 16-bit");
    convert->add_flag("--unplaced-errors", conversion.unplacedErrors,
                      "write the recording even when its data errors cannot be placed (no rate, an unknown count)");
    convert->add_flag("--metadata-only", conversion.metadataOnly,
                      "write OUT.sigmf-meta alone (core:metadata_only), reading the capture only for its length");
    convert->add_option("-s,--size", command.sizeText, kReadSizeHelp)->check(SizeCheck());
    return convert;
}

int Run(ConvertCommand const& command) {
    ConvertRequest conversion = command.conversion;
    conversion.inputLimit = BytesToRead(command.sizeText);
    std::string error;
    if (!command.statsFile.empty() && !ReadStatsRecord(command.statsFile, conversion.record, error))
        return Refuse("convert: " + error);
    if (command.statsFile.empty()) UseStatsBeside(conversion);
    if (!command.errorLog.empty() && !ReadErrorLog(command.errorLog, conversion.record, error))
        return Refuse("convert: " + error);
    if (!command.datetime.empty()) {
        conversion.record.started = command.datetime;
        conversion.record.startIsFirstSample = true;
    }
    if (command.sampleRate > 0) conversion.sampleRate = command.sampleRate;
    return ConvertToSigmf(conversion);
}

}  // namespace vemo
