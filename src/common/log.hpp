#pragma once
// The process log: one line per message on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time, each line written whole with one write under one lock.
#include <functional>
#include <string_view>

void logLine(std::string_view message);

// Writes the line, then ends the process at once with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// Tests replace the sink to see exactly which messages are logged; nullptr restores stderr.
using LogSink = std::function<void(std::string_view message)>;
void setLogSink(LogSink sink);
