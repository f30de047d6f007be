// What every unit of the tool needs, at the bottom of all of them: the
// buffered writer that standard output, temp.elvo and the merged capture are
// written through, the forms in which a failure is reported, and the end of
// the run with its status, together with the records of what is kept (the
// buffer of temp.elvo's writer) or removed (an unfinished new file) when the
// run ends or is stopped by a signal. A failed write ends the run, and the
// end of the run writes out what the writers hold, so the two live together.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

constexpr size_t outputsize = 1 << 20;
// The buffer has this many bytes more, so that a copy of a fixed size may run
// a little past what it fills; see room.
constexpr size_t outputslack = 64;

struct Deflating;

struct Output {
    int fd = -1;
    const char *what = nullptr;      // the perror text of a failed write
    const char *path = nullptr;      // named in the "file:" line
    const char *afterword = nullptr; // said last when a write fails
    std::unique_ptr<char[]> buf;
    size_t len = 0;
    long long written = 0; // bytes that reached the file
    bool nocopy = false;   // no copy inside the kernel into this file: refused, or slower (see copyrange)
    bool unbuffered = false; // every put is written at once: standard error, between other messages
    Deflating *deflating = nullptr; // written compressed, into a file kept so (gzip.h)
};

void openoutput(Output &o, int fd, const char *what, const char *path);
void put(Output &o, const char *p, size_t n);
void putstr(Output &o, const char *s);
void flush(Output &o);
// Room for n more bytes (at most outputsize) at the end of the buffer, which
// is written out first when they do not fit; the caller fills them and adds
// n to len. Up to outputslack bytes past them may be overwritten on the way.
inline char *room(Output &o, size_t n)
{
    if (o.len + n > outputsize)
        flush(o);
    return o.buf.get() + o.len;
}
// Flushes and closes; a close can report a write that failed late.
void closeoutput(Output &o);
// Writes all n bytes straight to the file, counting them in written; false
// when a write fails, with errno telling why.
bool writeall(Output &o, const char *p, size_t n);
// Ends the run with the failure of the last write to o.
[[noreturn]] void failwrite(Output &o);

// Formatted text on standard output; for short texts without paths.
__attribute__((format(printf, 1, 2))) void sayf(const char *fmt, ...);

// Standard output, for the usage text and the merged data.
Output &out();
// Where the -v reports and the "file:" line of a failure go: standard
// output when the data go elsewhere (-a, -o), else standard error, so that
// nothing but data reaches a capture written to standard output.
Output &say();
void reportsonstdout(bool on);

// A warning on standard error: "warning: " and the text. Each is counted;
// --strict turns any into a failure.
__attribute__((format(printf, 1, 2))) void warnf(const char *fmt, ...);
long long warningcount();
// -q: warnings are counted (for --strict) but not shown.
void quietwarn(bool on);

// Descriptors 0, 1 and 2 are made to exist, so that no file opened later takes
// one of their numbers. A closed standard output reads /dev/null opened for
// reading only, so that every write to it fails and is reported.
void openstandardfds();

// A name as messages show it: control bytes and backslashes escaped.
std::string shownpath(const char *path);

// The perror form on standard error, then the "file:" line where the
// reports go (for a file that could not be opened) or on standard error;
// then the exit.
[[noreturn]] void failopen(const char *what, const char *path);
[[noreturn]] void failio(const char *what, const char *path, int err, const char *afterword);
// The same with a reason of its own instead of an errno text.
[[noreturn]] void failwhy(const char *what, const char *path, const char *why, const char *afterword);
[[noreturn]] void failsay(const char *text, const char *path);

// Ends the process. What the temporary file's writer holds is written first,
// so that it keeps everything the run had produced; standard output is
// flushed, and a failure there turns a status of 0 into 75.
[[noreturn]] void finish(int status);
void keeponfinish(Output *o);
// From then on a failed allocation ends the run like a failed write: a
// message on standard error, status 75, and finish's clean-up.
void finishoutofmemory();

// Called once, first, when the run ends with a failure; null forgets it.
void onfailure(void (*hook)());
// What puts back a file the run was changing, called once when the run ends
// with a failure (not by a signal: a record left then does it later); null
// forgets it.
void undoonfinish(void (*undo)());
// What puts back a file the run was changing when the run is stopped by
// SIGHUP, SIGINT or SIGTERM: called from the signal handler, so it may use
// only calls that are safe there. Null forgets it.
void undoonstop(void (*undo)());
// A file, by its name in a directory held open, that is removed when the run
// ends before it was complete, also when it is stopped by SIGHUP, SIGINT or
// SIGTERM (those the run was started with ignored stay ignored); null
// forgets it.
void removeonfinish(int dir, const char *name);
// The lock file of the file the run changes (see place.cpp), removed last
// when the run ends, also by a stop signal, while its lock is still held.
void unlockonfinish(int dir, const char *name);
// The same for temp.elvo, named in the working directory, when nothing else
// needs what it holds (runs to standard output or -o); null forgets it.
void removetemponfinish(const char *name);
