// The line reader over a byte source, and the copy of a range of a file to a
// writer, in the kernel where the files allow it (see io.h).
#include "io.h"

#include "lines.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

void openinput(Input &in, int fd, const char *what, const char *path, Output *sink)
{
    in.fd = fd;
    in.source = nullptr;
    in.what = what;
    in.path = path;
    in.sink = sink;
    if (!in.buf)
        in.buf = std::make_unique<char[]>(inputsize + inputslack);
    in.mark = in.pos = in.end = in.scanned = 0;
    in.eof = false;
    in.last = '\n';
    in.filled = 0;
    progressinput(path, fd, sink == &out());
}

void openinput(Input &in, Source &source, const char *what, const char *path, Output *sink)
{
    openinput(in, source.fd, what, isstdin(path) ? "standard input" : path, sink);
    in.path = path;
    in.source = &source;
}

static size_t fill(Input &in, char *p, size_t n)
{
    if (in.source)
        return readsource(*in.source, p, n, Texts{in.what, in.path, in.afterword});
    for (;;) {
        ssize_t r = read(in.fd, p, n);
        if (r >= 0)
            return static_cast<size_t>(r);
        if (errno != EINTR)
            failio(in.what, in.path, errno, in.afterword);
    }
}

// Writes the kept run, moves the unread tail to the front and reads behind
// it. Returns false when nothing more could be read.
static bool more(Input &in)
{
    emit(in);
    if (in.pos > 0) {
        std::memmove(in.buf.get(), in.buf.get() + in.pos, in.end - in.pos);
        in.end -= in.pos;
        in.scanned = in.scanned > in.pos ? in.scanned - in.pos : 0;
        in.mark = in.pos = 0;
    }
    if (in.eof || in.end == inputsize)
        return false;
    size_t r = fill(in, in.buf.get() + in.end, inputsize - in.end);
    if (r == 0) {
        in.eof = true;
        progressclear();
        return false;
    }
    in.end += r;
    in.filled += static_cast<long long>(r);
    in.last = in.buf[in.end - 1];
    progressread(r, in.source ? in.source->consumed : -1);
    return true;
}

bool nextline(Input &in, Line &l)
{
    if (in.scanned < in.pos)
        in.scanned = in.pos;
    for (;;) {
        char *base = in.buf.get();
        auto *nl = static_cast<char *>(std::memchr(base + in.scanned, '\n', in.end - in.scanned));
        if (nl) {
            l = {in.pos, static_cast<size_t>(nl - base) + 1 - in.pos, true, true};
            return true;
        }
        in.scanned = in.end;
        if (!more(in)) {
            if (in.end == in.pos)
                return false;
            l = {in.pos, in.end - in.pos, in.eof, false};
            return true;
        }
    }
}

bool keeptonewline(Input &in)
{
    for (;;) {
        char *base = in.buf.get();
        auto *nl = static_cast<char *>(std::memchr(base + in.pos, '\n', in.end - in.pos));
        if (nl) {
            in.pos = static_cast<size_t>(nl - base) + 1;
            return true;
        }
        in.pos = in.end;
        if (!more(in))
            return false;
    }
}

bool keepline(Input &in, const Line &l, size_t from)
{
    if (l.whole) {
        in.pos = l.start + l.n;
        return l.newline;
    }
    in.pos = l.start + from;
    return keeptonewline(in);
}

bool dropline(Input &in, const Line &l)
{
    in.pos = l.start;
    emit(in);
    if (l.whole) {
        in.mark = in.pos = l.start + l.n;
        return l.newline;
    }
    for (;;) {
        char *base = in.buf.get();
        auto *nl = static_cast<char *>(std::memchr(base + in.pos, '\n', in.end - in.pos));
        in.mark = in.pos = nl ? static_cast<size_t>(nl - base) + 1 : in.end;
        if (nl)
            return true;
        if (!more(in))
            return false;
    }
}

void replacepart(Input &in, const Line &l, size_t p, const Rewrite &w)
{
    size_t from = l.start + p;
    in.pos = from;
    emit(in);
    put(*in.sink, w.text, w.len);
    in.mark = in.pos = from + w.used;
}

long long moredigits(Input &in, long long mag, bool keep)
{
    for (;;) {
        char *base = in.buf.get();
        while (in.pos < in.end && isdigitbyte(base[in.pos]))
            mag = adddigit(mag, base[in.pos++]);
        if (!keep)
            in.mark = in.pos;
        if (in.pos < in.end || !more(in))
            return mag;
    }
}

// copy_file_range says so when the two files cannot be copied between in the
// kernel (pipes, terminals, other file systems, files opened for appending).
static bool unsupported(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

[[noreturn]] static void failshort(const Input &source)
{
    failio(source.what, source.path, EIO, source.afterword);
}

// One copy inside the kernel, counted in o.written: the bytes copied, 0 at
// the end of the file, or -1 when the two files do not allow it, which o
// then remembers.
static ssize_t copyinkernel(Output &o, int in, long long from, size_t want)
{
    for (;;) {
        off_t off = from;
        ssize_t n = copy_file_range(in, &off, o.fd, nullptr, want, 0);
        if (n > 0)
            o.written += n;
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (!unsupported(errno))
            failwrite(o);
        o.nocopy = true;
        return -1;
    }
}

// One read of the file into buf and its write: the bytes copied, 0 at the
// end of the file.
static size_t copythrough(Output &o, int in, long long from, size_t want, char *buf, const Input &source)
{
    for (;;) {
        ssize_t n = pread(in, buf, std::min(want, inputsize), from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failio(source.what, source.path, errno, source.afterword);
        if (n > 0 && !writeall(o, buf, static_cast<size_t>(n)))
            failwrite(o);
        return static_cast<size_t>(n);
    }
}

// On tmpfs the kernel's copy between files goes through splice, which
// measured slower there in the output pass than reading and writing 1 MiB
// at a time (bench/run, case 6: about 0.05 s of 0.55 s). Elsewhere it costs
// the same or less, and some file systems share the blocks instead.
static bool inmemory(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

void copyrange(Output &o, int in, long long from, long long to, char *buf, const Input &source)
{
    flush(o);
    if (!o.nocopy && inmemory(o.fd))
        o.nocopy = true;
    while (to < 0 || from < to) {
        size_t want = to < 0 ? size_t{1} << 30 : static_cast<size_t>(to - from);
        ssize_t n = o.nocopy ? -1 : copyinkernel(o, in, from, want);
        if (n < 0)
            n = static_cast<ssize_t>(copythrough(o, in, from, want, buf, source));
        if (n == 0) {
            if (to >= 0)
                failshort(source);
            progressclear();
            return;
        }
        from += n;
        progressread(static_cast<size_t>(n), -1);
    }
}
