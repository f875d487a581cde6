// The signals (on Windows the console's control events) vemo-stream takes
// or passes on, beside the library's own handler of Ctrl+C. One
// implementation per system (posix/signals.cpp, win32/signals.cpp), chosen
// by the build.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vemo {

// Makes writes to a pipe whose reader has left, or past a file size limit,
// fail with an error (EPIPE, EFBIG) instead of ending the process, so that
// the library reports them and the capture's end is told. Nothing on Windows.
void IgnoreWriteSignals();

// Between two of the library's sessions its console handler, still
// installed, takes Ctrl+C (SIGINT, SIGQUIT, SIGHUP; Ctrl+Break) and finds no
// session to stop, so the event would be lost. While this lives the host
// takes those events back and only notes them; destroying it (or End)
// gives them back to what had them. One at a time, on the main thread, with
// no session running.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(InterruptWatch const&) = delete;
    InterruptWatch& operator=(InterruptWatch const&) = delete;
    // Gives the events back now; true when one came since this was made.
    bool End();

private:
    bool ended_ = false;
};

// Removes the files added to it should Ctrl+C, a request to terminate
// (SIGTERM) or the closing of the terminal (a hang-up, the console's close)
// end the process while this lives; the process then ends as it would have.
// For files that must not outlive an interrupted run, such as a
// conversion's partial output. One at a time, on the main thread.
class RemovedIfInterrupted {
public:
    RemovedIfInterrupted();
    ~RemovedIfInterrupted();
    RemovedIfInterrupted(RemovedIfInterrupted const&) = delete;
    RemovedIfInterrupted& operator=(RemovedIfInterrupted const&) = delete;
    // A file this process has made; up to four, further ones are not removed.
    void Add(std::string const& path) {
        if (count_ == paths_.size()) return;
        paths_[count_] = path;
        armed[count_] = paths_[count_].c_str();
        ++count_;
    }
    // What the handler removes: each entry set once its text is complete,
    // in fixed places (paths_) that never move.
    static inline char const* volatile armed[4] = {};

private:
    std::array<std::string, 4> paths_;
    std::size_t count_ = 0;
};

// A request to end the process, answered during a capture as Ctrl+C is:
// the library is asked to stop, its report comes, the file keeps its whole
// halves and the verdict says what ended the capture. On POSIX that request
// is SIGTERM, and a hang-up (SIGHUP) once the library's own close handler
// has passed it on, or before the library has one (Ctrl+C and Ctrl+\ stay
// the library's own); on Windows the console's close, a logoff or a
// shutdown (Ctrl+C and Break stay the library's).
class TerminationWatch {
public:
    // Starts the watch. Call it on the main thread before any other thread
    // of the capture exists: on POSIX SIGTERM is blocked in the caller, so
    // that every thread started from it (the library's among them) inherits
    // the block and only the watch's own thread takes the signal. `stop` is
    // called on that thread once a request has come, and again every 50 ms
    // until Finish, since a stop asked before the library's session has
    // begun is undone by its start. nullptr, with `error` set, when the
    // watch cannot run (no thread).
    static std::unique_ptr<TerminationWatch> Start(std::function<void()> stop, std::string& error);
    virtual ~TerminationWatch() = default;

    // Ends the watch: call once RunStream has returned, on the thread that
    // started it; no `stop` call begins after it. On POSIX SIGTERM is
    // unblocked there again, and from then on ends the process as it would
    // have without the watch.
    virtual void Finish() = 0;

    // What came before Finish, in words for the verdict ("SIGTERM",
    // "SIGHUP", "the console's close", "a logoff", "a shutdown", or else
    // the first of "Ctrl+C" and "SIGQUIT" (on Windows "Ctrl+Break") that
    // was counted); empty when nothing did.
    virtual std::string Received() const = 0;

    // RunStream is about to be called, on the thread that calls it. From
    // now on Ctrl+C, SIGQUIT and a hang-up (on Windows Ctrl+C and Break)
    // are counted as they pass to the library's handler as soon as
    // RunStream has put that handler in place, rather than from the
    // transfer's first sight (CountInterrupts): one that comes however
    // early in the transfer is told. Nothing after Finish.
    virtual void SessionStarting() = 0;

    // The library's session is under way, its handler of Ctrl+C in place
    // for the rest of RunStream: from now on each Ctrl+C (on POSIX SIGINT,
    // SIGQUIT and SIGHUP) is counted as it passes to the library, should
    // SessionStarting's watch not have begun counting already. Any thread;
    // nothing after Finish.
    virtual void CountInterrupts() = 0;

    // RunStream has returned; Finish comes once the capture's last bytes
    // are out. Meanwhile a Ctrl+C that is counted is no longer passed on
    // (the library has no session to stop, and would pass it to the
    // system's default, which ends the process without a verdict).
    virtual void SessionOver() = 0;

    // What asked an end that may not wait for a consumer that stopped
    // reading ("SIGTERM", "a second Ctrl+C", "the console's close", ...);
    // empty while nothing did. A first Ctrl+C is not one: it lets a working
    // consumer take the whole ring. Any thread.
    virtual std::string Hurried() const = 0;

    // The verdict has been printed. On Windows a handler that waits for it
    // (the system ends the process once a close handler returns, so the
    // handler ends it itself) ends the process now with `status`; an event
    // that comes later is passed on to the system. Nothing on POSIX.
    virtual void Done(int status) = 0;
};

}  // namespace vemo
