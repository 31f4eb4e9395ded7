#pragma once
// The process log: one line per message on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time, each line whole and in the order the lines were made.
//
// Lines are written at once until batchLogLines is called. From then on the lines made while the
// event loop is busy are kept and written together, in one write: the flush handed to the loop
// writes them when it finds that no line came since it was handed over (the loop's turn is
// over), or once 16 KiB or 20 ms of lines are kept (64 KiB are written at once); a line's time is
// still when it was made. flushLog writes what is kept: the stop and a fatal line do, and a crash
// signal tries to.
#include <functional>
#include <string_view>

void logLine(std::string_view message);

// Writes the line and whatever is kept, then ends the process at once with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// post must run the function it is given soon, on the event loop, and must not block.
void batchLogLines(std::function<void(void (*)())> post);
// Writes the kept lines now; from then on lines are written at once again when stop is set.
void flushLog(bool stop = false);
// On a crash signal (segmentation fault, abort...) the kept lines are written, as far as that
// can be done safely, before the signal takes its course.
void flushLogOnCrash();

// Tests replace the sink to see exactly which messages are logged; nullptr restores stderr.
using LogSink = std::function<void(std::string_view message)>;
void setLogSink(LogSink sink);
