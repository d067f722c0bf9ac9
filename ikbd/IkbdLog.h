#pragma once

// The IKBD traffic log (/var/log/ikbdlog.txt), written only while the
// ikbdlogs switch is on.
void ikbdLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
