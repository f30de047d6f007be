// One line on standard error, rewritten in place, that shows the input being
// read, the bytes done and the rate. It is drawn only when standard error is
// a terminal and the run has lasted more than a second, and it is cleared
// when an input ends, before every message and at exit, so that nothing else
// ever shares a line with it.
#pragma once

#include <cstddef>

// Looks once whether standard error is a terminal, and starts the clock.
void progressinit();
// An input starts being read: label names it, fd gives its size when it is
// a regular file. When its data go to standard output and that is a
// terminal too, the line stays off from then on, so as not to mix with them.
void progressinput(const char *label, int fd, bool tostdout);
// After each buffer refill: n more bytes were handed out; raw is the bytes
// read from the file so far, or -1 when that is the same number.
void progressread(size_t n, long long raw);
void progressclear();
// No line from now on: processes that run at once would draw over each other.
void progressoff();
