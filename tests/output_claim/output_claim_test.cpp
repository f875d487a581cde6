/*
 * Tests how a capture reserves its output file before writing and how the finished file is judged.
 * Take has three outcomes: a claim, null with a failing status and a text, or null with kExitOk
 * when the path is not one to claim. A claim holds a lock until it is destroyed, and destroying it
 * removes a file it created unless Keep was called first. The claim tests work on real files in a
 * folder made for each test, while the verdict test feeds invented facts to Judge and
 * FirstWriteFailure and touches no file.
 */
#include "capture/output_claim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "capture/request.h"
#include "capture/verdict.h"
#include "support/os.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vemo {
namespace {

namespace fs = std::filesystem;

// Widened to 64 bits on both systems, so the number prints the same way in folder names and in the
// expected refusal text.
std::uint64_t ProcessId() {
#ifdef _WIN32
    return ::GetCurrentProcessId();
#else
    return static_cast<std::uint64_t>(::getpid());
#endif
}

// A folder of the test's own, removed with what it holds.
class OutputClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates test runs that go on at the same time, the clock value the
        // tests within one run.
        folder_ = fs::temp_directory_path() /
                  ("vemo-claim-" + std::to_string(ProcessId()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    std::string Path(std::string const& name) const { return (folder_ / name).string(); }
    // Replaces any earlier content. The temporary stream is closed at the end of the statement, so
    // the data can be read back on the next line.
    static void Write(std::string const& path, std::string const& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    // A missing file reads as an empty string, so comparing with non-empty text also proves that
    // the file exists.
    static std::string Read(std::string const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::path folder_;
};

TEST_F(OutputClaimTest, ANewFileIsMadeAndRemovedAgainUnlessTheCaptureBegan) {
    for (bool const kept : {false, true}) {
        std::string const path = Path(kept ? "kept.bin" : "dropped.bin");
        OutputRefusal refusal;
        std::unique_ptr<OutputClaim> claim = OutputClaim::Take(path, refusal);
        ASSERT_NE(claim, nullptr) << refusal.text;
        EXPECT_EQ(refusal.status, kExitOk);
        EXPECT_TRUE(refusal.text.empty()) << refusal.text;
        EXPECT_TRUE(fs::exists(path));
        // Keep has to come before the claim is destroyed, since destruction decides whether the
        // new file stays.
        if (kept) claim->Keep();
        claim.reset();
        EXPECT_EQ(fs::exists(path), kept) << path;
    }
}

TEST_F(OutputClaimTest, AFileThatWasThereIsNeitherEmptiedNorRemoved) {
    std::string const path = Path("old.bin");
    Write(path, "old capture");
    OutputRefusal refusal;
    std::unique_ptr<OutputClaim> claim = OutputClaim::Take(path, refusal);
    ASSERT_NE(claim, nullptr) << refusal.text;
    EXPECT_EQ(Read(path), "old capture");
    // Keep is deliberately not called: this is the path that removes a file the claim made, and an
    // older file must survive it.
    claim.reset();
    EXPECT_EQ(Read(path), "old capture");
}

// A second claim in the same process meets the first as another
// process's would: the lock belongs to the open file, not the process.
TEST_F(OutputClaimTest, ASecondClaimIsRefusedAndNamesTheHolder) {
    std::string const path = Path("shared.bin");
    OutputRefusal first;
    std::unique_ptr<OutputClaim> holder = OutputClaim::Take(path, first);
    ASSERT_NE(holder, nullptr) << first.text;
    Write(path, "the first capture's data");

    OutputRefusal second;
    EXPECT_EQ(OutputClaim::Take(path, second), nullptr);
    EXPECT_EQ(second.status, kExitNotSetUp);
    // Both claims come from this process, so the holder named in the text is the test's own id.
    EXPECT_NE(second.text.find("is the output of another capture: process " + std::to_string(ProcessId())),
              std::string::npos)
        << second.text;
    EXPECT_EQ(Read(path), "the first capture's data");

    // The library's own open, writes and close of the file under the claim
    // (fopen "wb", as its writer does) neither fail nor drop the lock.
    std::FILE* const library = std::fopen(path.c_str(), "wb");
    ASSERT_NE(library, nullptr);
    std::string const data(1 << 20, 'x');
    EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), library), data.size());
    EXPECT_EQ(std::fclose(library), 0);
    EXPECT_EQ(fs::file_size(path), data.size());
    std::string error;
    EXPECT_TRUE(holder->Sync(error)) << error;
    EXPECT_EQ(OutputClaim::Take(path, second), nullptr);
    EXPECT_EQ(second.status, kExitNotSetUp);

    // Released, the file is free again; the refused claims removed nothing.
    holder->Keep();
    holder.reset();
    EXPECT_EQ(fs::file_size(path), data.size());
    std::unique_ptr<OutputClaim> next = OutputClaim::Take(path, second);
    EXPECT_NE(next, nullptr) << second.text;
}

TEST_F(OutputClaimTest, APlaceThatIsNoFilesIsRefusedAsAPathProblem) {
    Write(Path("plain"), "a file");
    fs::create_directories(Path("folder"));
    struct Case {
        std::string path;
        char const* says;
    };
    Case const cases[] = {
        {Path("missing") + "/out.bin", "there is no folder "},
        {Path("folder"), " is a folder; the output must be a file"},
        {Path("plain") + "/out.bin", " is not a folder, so "},
    };
    // Each refusal must name the path as it was given and also carry the reason that fits the
    // case.
    for (Case const& c : cases) {
        OutputRefusal refusal;
        EXPECT_EQ(OutputClaim::Take(c.path, refusal), nullptr) << c.path;
        EXPECT_EQ(refusal.status, kExitUsage) << c.path;
        EXPECT_NE(refusal.text.find("cannot open the output " + c.path + " for writing: "), std::string::npos)
            << refusal.text;
        EXPECT_NE(refusal.text.find(c.says), std::string::npos) << refusal.text;
    }
    // A refusal leaves the disk as it was: no missing folder is created and the plain file keeps
    // its content.
    EXPECT_FALSE(fs::exists(Path("missing")));
    EXPECT_EQ(Read(Path("plain")), "a file");
}

// A device or a pipe is the library's to open as it is: no claim, no
// refusal, and no wait for a reader.
TEST_F(OutputClaimTest, DevicesAndPipesAreNotClaimed) {
    std::vector<std::string> paths = {support::NullDevicePath()};
#ifdef _WIN32
    paths.push_back("\\\\.\\pipe\\vemo-claim-none");
#else
    std::string const fifo = Path("fifo");
    ASSERT_TRUE(support::MakeFifo(fifo));
    // Nobody reads from this pipe, so a plain blocking open for writing would hang the test here.
    paths.push_back(fifo);
#endif
    for (std::string const& path : paths) {
        OutputRefusal refusal;
        EXPECT_EQ(OutputClaim::Take(path, refusal), nullptr) << path;
        // The status is what tells "nothing to claim" from a refusal, as the pointer is null in
        // both.
        EXPECT_EQ(refusal.status, kExitOk) << path << ": " << refusal.text;
    }
}

// The verdict reads a regular file's size against the halves counted in
// both directions, and a failed flush as a failed write.
TEST(OutputVerdictTest, TheFileSizeIsComparedExactlyAndAFailedFlushIsAFailedWrite) {
    struct Case {
        char const* what;
        std::uint64_t fileBytes;
        std::string syncFailure;
        ExitStatus status;
        char const* says;
    };
    // This is 8388608 bytes, so a half is 2097152. One half less gives the 6291456 bytes of the
    // "shorter" case; one byte more still makes four whole halves, so only an exact comparison
    // catches the "longer" one.
    std::uint64_t const counted = 4 * kHalfBytes;  // RunStream 6: two buffers
    Case const cases[] = {
        {"whole", counted, "", kExitOk, "the capture ran to its end"},
        {"shorter", counted - kHalfBytes, "", kExitWriteFailed, "the file holds fewer bytes; it holds 6291456 bytes (3 "
                                                                  "whole halves) of the 8388608 counted"},
        {"longer", counted + 1, "", kExitWriteFailed,
         "another writer mixed data into it; it holds 8388609 bytes (4 whole halves), more than the 8388608 counted"},
        {"flush failed", counted, "Input/output error", kExitWriteFailed,
         "its data could not be flushed to the disk: Input/output error"},
    };
    for (Case const& c : cases) {
        CaptureFacts facts;
        facts.request.size = 2;
        facts.run.result = 6;
        facts.output.regular = true;
        facts.output.bytes = c.fileBytes;
        facts.output.syncFailure = c.syncFailure;
        Verdict const verdict = Judge(facts, "out.bin");
        EXPECT_EQ(verdict.status, c.status) << c.what << ": " << verdict.text;
        EXPECT_NE(verdict.text.find(c.says), std::string::npos) << c.what << ": " << verdict.text;
        // Both functions read the same facts and must agree: a place is reported exactly when the
        // verdict is a failed write.
        std::optional<WriteFailurePlace> const place = FirstWriteFailure(facts);
        EXPECT_EQ(place.has_value(), c.status == kExitWriteFailed) << c.what;
    }
    // A device's size says nothing: no comparison.
    CaptureFacts device;
    device.request.size = 2;
    device.run.result = 6;
    device.output.kind = OutputKind::Device;
    // Zero bytes against the same run as above would count as a short file if the size were
    // compared.
    device.output.bytes = 0;
    EXPECT_EQ(Judge(device, "/dev/null").status, kExitOk);
}

}  // namespace
}  // namespace vemo
