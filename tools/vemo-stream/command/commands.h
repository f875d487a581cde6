// The subcommands of vemo-stream, one file each. Add puts a subcommand and
// its options on the program's app, bound to the subcommand's record, which
// the parse fills; Run then does what the record asks and returns the exit
// status. Program gathers them all on one app; main parses and runs it.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "file/sigmf_convert.h"

namespace vemo {

struct CaptureCommand {
    int mode = 0;
    std::string sizeText;      // --size as typed
    std::string durationText;  // --duration as typed
    std::string rate;          // --rate, for --duration
    int bandwidth = 200;
    bool halt = false;
    bool quiet = false;
    std::string output;
    bool forceTerminal = false;  // --force
    std::string raw;
    CLI::Option const* rawOption = nullptr;  // whether --raw was given, even as ""
    double stopAfter = -1;                   // seconds; below 0 when not given
    std::string board;                       // --board, checked as an index
    bool printArgs = false;
    bool unpack = false;
    std::string waitText;                     // --wait-for-reader's time, empty for the default
    CLI::Option const* waitOption = nullptr;  // whether --wait-for-reader was given
    bool allowShort = false;
    bool checkDisk = false;
    bool withStats = false;
    std::string errorLog;  // --error-log
    bool progress = false;
};
CLI::App* Add(CLI::App& app, CaptureCommand& command);
// `library` is --library, empty for the build's own.
int Run(CaptureCommand const& command, std::string const& library);

struct DiskCheckCommand {
    std::string place;
    std::string sizeText;
    int bandwidth = 200;
    std::string rate;
};
CLI::App* Add(CLI::App& app, DiskCheckCommand& command);
int Run(DiskCheckCommand const& command);

struct InspectCommand {
    std::string file;
    int mode = 0;
    std::string sizeText;
};
CLI::App* Add(CLI::App& app, InspectCommand& command);
int Run(InspectCommand const& command);

struct ConvertCommand {
    ConvertRequest conversion;  // all but what the options below give
    std::string format;
    std::string statsFile;
    std::string errorLog;
    std::string datetime;
    double sampleRate = 0;
    std::string sizeText;
};
CLI::App* Add(CLI::App& app, ConvertCommand& command);
int Run(ConvertCommand const& command);

struct StatusCommand {};
CLI::App* Add(CLI::App& app, StatusCommand& command);
int Run(StatusCommand const& command, std::string const& library);

struct VerifyCommand {
    std::string file;
    std::string sizeText;
};
CLI::App* Add(CLI::App& app, VerifyCommand& command);
int Run(VerifyCommand const& command);

// The whole command line: the program's own options and every subcommand
// with its record. One wiring for the program and for the tests of its
// parse. The app binds the records, so a Program stays where it was added.
struct Program {
    Program() = default;
    Program(Program const&) = delete;
    Program& operator=(Program const&) = delete;

    std::string library;  // --library
    // In the order the help lists them.
    CaptureCommand capture;
    DiskCheckCommand diskCheck;
    InspectCommand inspect;
    ConvertCommand convert;
    StatusCommand status;
    VerifyCommand verify;

    CLI::App const* captureApp = nullptr;
    CLI::App const* diskCheckApp = nullptr;
    CLI::App const* inspectApp = nullptr;
    CLI::App const* convertApp = nullptr;
    CLI::App const* statusApp = nullptr;
    CLI::App const* verifyApp = nullptr;
};
void Add(CLI::App& app, Program& program);
// Runs the subcommand the parse chose; kExitUsage when none was.
int Run(Program const& program);

}  // namespace vemo
