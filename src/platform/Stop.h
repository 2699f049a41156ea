#pragma once
// Catchable stops: Ctrl-C, a closed terminal, a plain kill. A program that
// catches them (kelvaro-cli) has each such signal only noted; the commands
// look at the note between their steps and end cleanly there, undoing a
// change that is not yet committed. Where nothing catches them, nothing is
// noted and the commands run as before.
#include <csignal>
#include <string>

#include "platform/Exceptions.h"

namespace kd {

// A command ended on a stop it was asked for; the program exits with
// 128 + Signal(), as a process ended by that signal would report.
class EStopped : public Exception {
public:
    EStopped(int signal, const std::string& what) : Exception(what), signal_(signal) {}
    int Signal() const { return signal_; }

private:
    int signal_;
};

// Notes SIGINT, SIGTERM and SIGHUP instead of ending the process.
void CatchStops();
// The signal that asked for a stop, 0 when none did.
int StopSignal();
// Throws EStopped with `what` when a stop was asked for.
void ThrowIfStopped(const std::string& what);
// Forgets a noted stop (tests).
void ClearStop();
// Stops this process as the user's Ctrl-C does (tests): SIGINT, or on
// Windows the console's Ctrl-C event, handled as the system would hand it over.
void SendCtrlCToSelf();

// Holds off SIGINT, SIGTERM and SIGHUP for a scope whose work cannot be
// undone once begun; they arrive when it ends.
class StopsHeldOff {
public:
    StopsHeldOff();
    ~StopsHeldOff();
    StopsHeldOff(const StopsHeldOff&) = delete;
    StopsHeldOff& operator=(const StopsHeldOff&) = delete;

private:
#ifndef _WIN32
    sigset_t old_;
#endif
};

} // namespace kd
