// Buffered file I/O for the merge: a writer whose every failure ends the run
// with its own message, and a reader that hands out lines from one fixed
// buffer. Lines the reader's caller keeps are not copied: they stay in the
// buffer as a run and go to the sink in one write when the buffer turns over.
#pragma once

#include <cstddef>
#include <memory>

constexpr size_t inputsize = 1 << 20;
constexpr size_t outputsize = 64 << 10;

struct Output {
    int fd = -1;
    const char *what = nullptr;      // the perror text of a failed write
    const char *path = nullptr;      // named in the "file:" line
    const char *afterword = nullptr; // said last when a write fails
    std::unique_ptr<char[]> buf;
    size_t len = 0;
    long long written = 0; // bytes that reached the file
    bool nocopy = false;   // the kernel refused to copy into this file
};

void openoutput(Output &o, int fd, const char *what, const char *path);
void put(Output &o, const char *p, size_t n);
void putstr(Output &o, const char *s);
void flush(Output &o);
// Flushes and closes; a close can report a write that failed late.
void closeoutput(Output &o);

// Formatted text on standard output; for short texts without paths.
__attribute__((format(printf, 1, 2))) void sayf(const char *fmt, ...);

// Copies bytes [from, to) of the file in to the output, or from `from` to the
// end of the file when to is negative: inside the kernel where both files
// allow it, else through buf (inputsize bytes). A failed read is reported
// with the texts of source.
struct Input;
void copyrange(Output &o, int in, long long from, long long to, char *buf, const Input &source);

// Standard output, for the reports, the usage text and the merged data.
Output &out();

// The perror form on standard error, then the "file:" line on standard output
// (for a file that could not be opened) or standard error; then the exit.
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
// A file, by its name in a directory held open, that is removed when the run
// ends before it was complete, also when it is stopped by SIGHUP, SIGINT or
// SIGTERM; null forgets it.
void removeonfinish(int dir, const char *name);

// A descriptor that is closed when it goes out of scope. Descriptors whose
// close can lose written data are closed by hand and checked instead.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
};

// Descriptors 0, 1 and 2 are made to exist, so that no file opened later takes
// one of their numbers. A closed standard output reads /dev/null opened for
// reading only, so that every write to it fails and is reported.
void openstandardfds();

struct Source;

struct Input {
    int fd = -1;
    Source *source = nullptr; // read through, when set: standard input, compressed data
    const char *what = nullptr;
    const char *path = nullptr;
    const char *afterword = nullptr;
    Output *sink = nullptr;
    std::unique_ptr<char[]> buf;
    size_t mark = 0; // bytes in [mark, pos) are kept and not yet written
    size_t pos = 0;  // the current line starts here
    size_t end = 0;
    size_t scanned = 0; // no newline in [pos, scanned)
    bool eof = false;
    char last = '\n'; // the last byte read
};

// The bytes of the current line that the buffer holds: all of it (whole), or
// the first inputsize bytes of a longer line.
struct Line {
    size_t start;
    size_t n;
    bool whole;
    bool newline;
};

// Where byte `at` of the input buffer lands in the sink, once the kept run
// before it has been written.
inline long long sinkpos(const Input &in, size_t at)
{
    return in.sink->written + static_cast<long long>(in.sink->len) + static_cast<long long>(at - in.mark);
}

void openinput(Input &in, int fd, const char *what, const char *path, Output *sink);
// The same for an opened operand, read through source.
void openinput(Input &in, Source &source, const char *what, const char *path, Output *sink);
inline const char *at(const Input &in, const Line &l) { return in.buf.get() + l.start; }
bool nextline(Input &in, Line &l);

// Keeps the rest of the current line from `from` on; returns whether the line
// ended in a newline.
bool keepline(Input &in, const Line &l, size_t from = 0);
// Writes the kept run, then passes over the whole line.
bool dropline(Input &in, const Line &l);
// Replaces `used` bytes at offset p of the line by text; the line's bytes
// before p stay kept. When the replaced bytes run to the window's end, pos is
// left there and the caller goes on with the rest.
void replace(Input &in, const Line &l, size_t p, size_t used, const char *text, size_t len);
// Moves past digits that continue at pos, beyond the window; kept or dropped.
long long moredigits(Input &in, long long mag, bool keep);
// Keeps what is left of a line whose window has been passed; see keepline.
bool keeptonewline(Input &in);
// Writes the kept run.
void emit(Input &in);
