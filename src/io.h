// Line I/O over the byte sources: a reader that hands out lines from one
// fixed buffer, and the copy of a range of a file to a writer. Lines the
// reader's caller keeps are not copied: they stay in the buffer as a run and
// go to the sink in one write when the buffer turns over.
#pragma once

#include "end.h"
#include "lines.h"
#include "source.h"

#include <cstddef>
#include <cstring>
#include <memory>

constexpr size_t inputsize = 1 << 20;
// The buffer has this many bytes more, never filled, so that a read of a
// fixed size at a place within a line stays inside it.
constexpr size_t inputslack = 64;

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
    long long filled = 0; // bytes read into the buffer since it was opened
};

// Where byte `at` of the buffer stands in what was read since the input was
// opened.
inline long long readpos(const Input &in, size_t at)
{
    return in.filled - static_cast<long long>(in.end - at);
}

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
// Writes the kept run.
inline void emit(Input &in)
{
    if (in.pos > in.mark)
        put(*in.sink, in.buf.get() + in.mark, in.pos - in.mark);
    in.mark = in.pos;
}

// Keeps the rest of the current line from `from` on; returns whether the line
// ended in a newline.
bool keepline(Input &in, const Line &l, size_t from = 0);
// Writes the kept run, then passes over the whole line.
bool dropline(Input &in, const Line &l);
// Replaces the w.used bytes at offset p of the line by w's text. Of the same width,
// they are overwritten in the buffer and the line stays in the kept run.
// Otherwise a whole line is written to the sink rewritten, after the run
// before it, and pos and mark are left past it; of a longer one the bytes
// before p are written with text, pos is left behind the replaced bytes and
// the caller goes on with the rest.
void replacepart(Input &in, const Line &l, size_t p, const Rewrite &w);
inline void replace(Input &in, const Line &l, size_t p, const Rewrite &w)
{
    char *base = in.buf.get();
    size_t from = l.start + p;
    if (w.len == w.used) {
        std::memcpy(base + from, w.text, w.len);
        return;
    }
    size_t rest = l.n - p - w.used;
    if (!l.whole || p + w.len + rest > outputsize / 2) {
        replacepart(in, l, p, w);
        return;
    }
    // Assembled in the sink's buffer behind the run before it. The start and
    // the stamp are copied in fixed sizes, whatever they run past their end
    // overwritten by what follows or left in the slack of the two buffers: a
    // few calls of memcpy a line cost more than the line's bytes.
    in.pos = l.start;
    emit(in);
    Output &o = *in.sink;
    char *d = room(o, p + w.len + rest);
    static_assert(inputslack >= 32 && outputslack >= 32 + stampdigits);
    if (p <= 32)
        std::memcpy(d, base + l.start, 32);
    else
        std::memcpy(d, base + l.start, p);
    std::memcpy(d + p, w.text, stampdigits);
    std::memcpy(d + p + w.len, base + from + w.used, rest);
    o.len += p + w.len + rest;
    in.mark = in.pos = l.start + l.n;
}
// Moves past digits that continue at pos, beyond the window; kept or dropped.
long long moredigits(Input &in, long long mag, bool keep);
// Keeps what is left of a line whose window has been passed; see keepline.
bool keeptonewline(Input &in);

// Copies bytes [from, to) of the file in to the output, or from `from` to the
// end of the file when to is negative: inside the kernel where both files
// allow it and the output is not on tmpfs, else through buf (inputsize
// bytes). A failed read is reported with the texts of source.
void copyrange(Output &o, int in, long long from, long long to, char *buf, const Input &source);
