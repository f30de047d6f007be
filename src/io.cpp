#include "io.h"

#include "lines.h"
#include "progress.h"
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

static Output *keep;
// Kept as plain bytes: a signal handler reads them.
static int unfinisheddir = -1;
static char unfinished[NAME_MAX + 1];

Fd::~Fd()
{
    if (fd >= 0)
        close(fd);
}

void openstandardfds()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDONLY) != fd)
            std::exit(75);
}

void openoutput(Output &o, int fd, const char *what, const char *path)
{
    o.fd = fd;
    o.what = what;
    o.path = path;
    if (!o.buf)
        o.buf = std::make_unique<char[]>(outputsize);
    o.len = 0;
}

Output &out()
{
    static Output o;
    if (!o.buf)
        openoutput(o, 1, "failed to write standard output", "standard output");
    return o;
}

static bool writeall(Output &o, const char *p, size_t n)
{
    int fd = o.fd;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
        o.written += w;
    }
    return true;
}

static void failwrite(Output &o)
{
    int err = errno;
    o.len = 0; // nothing more is tried on a file that failed
    failio(o.what, o.path, err, o.afterword);
}

void flush(Output &o)
{
    if (o.len > 0 && !writeall(o, o.buf.get(), o.len))
        failwrite(o);
    o.len = 0;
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

void copyrange(Output &o, int in, long long from, long long to, char *buf, const Input &source)
{
    flush(o);
    while (to < 0 || from < to) {
        size_t want = to < 0 ? size_t{1} << 30 : static_cast<size_t>(to - from);
        if (!o.nocopy) {
            off_t off = from;
            ssize_t n = copy_file_range(in, &off, o.fd, nullptr, want, 0);
            if (n > 0) {
                from += n;
                o.written += n;
                progressread(static_cast<size_t>(n), -1);
                continue;
            }
            if (n == 0) {
                if (to >= 0)
                    failshort(source);
                progressclear();
                return;
            }
            if (errno == EINTR)
                continue;
            if (!unsupported(errno))
                failwrite(o);
            o.nocopy = true;
        }
        ssize_t n = pread(in, buf, std::min(want, inputsize), from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failio(source.what, source.path, errno, source.afterword);
        if (n == 0) {
            if (to >= 0)
                failshort(source);
            progressclear();
            return;
        }
        if (!writeall(o, buf, static_cast<size_t>(n)))
            failwrite(o);
        from += n;
        progressread(static_cast<size_t>(n), -1);
    }
}

void closeoutput(Output &o)
{
    flush(o);
    int fd = o.fd;
    o.fd = -1;
    if (close(fd) != 0)
        failwrite(o);
}

void put(Output &o, const char *p, size_t n)
{
    if (o.len + n <= outputsize) {
        std::memcpy(o.buf.get() + o.len, p, n);
        o.len += n;
        return;
    }
    flush(o);
    if (n >= outputsize / 2) {
        if (!writeall(o, p, n))
            failwrite(o);
        return;
    }
    std::memcpy(o.buf.get(), p, n);
    o.len = n;
}

void putstr(Output &o, const char *s)
{
    put(o, s, std::strlen(s));
}

void sayf(const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    put(out(), text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

void keeponfinish(Output *o)
{
    keep = o;
}

static void stopped(int sig)
{
    unlinkat(unfinisheddir, unfinished, 0);
    signal(sig, SIG_DFL);
    raise(sig);
}

void removeonfinish(int dir, const char *name)
{
    unfinished[0] = '\0';
    unfinisheddir = dir;
    if (name && std::strlen(name) < sizeof unfinished)
        std::strcpy(unfinished, name);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction sa {};
        sa.sa_handler = unfinished[0] ? stopped : SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

[[noreturn]] void finish(int status)
{
    progressclear();
    if (keep && keep->len > 0)
        writeall(*keep, keep->buf.get(), keep->len); // a second failure would add nothing
    if (unfinished[0])
        unlinkat(unfinisheddir, unfinished, 0);
    Output &o = out();
    if (status == 0 && o.fd >= 0)
        closeoutput(o);
    if (o.len > 0 && !writeall(o, o.buf.get(), o.len))
        std::perror(o.what);
    std::exit(status);
}

static void sayfile(FILE *f, const char *path)
{
    std::fprintf(f, "file: \"%s\"\n", path);
}

[[noreturn]] void failopen(const char *what, const char *path)
{
    progressclear();
    std::perror(what);
    Output &o = out();
    putstr(o, "file: \"");
    putstr(o, path);
    putstr(o, "\"\n");
    finish(75);
}

[[noreturn]] void failio(const char *what, const char *path, int err, const char *afterword)
{
    failwhy(what, path, std::strerror(err), afterword);
}

[[noreturn]] void failwhy(const char *what, const char *path, const char *why, const char *afterword)
{
    progressclear();
    std::fprintf(stderr, "%s: %s\n", what, why);
    sayfile(stderr, path);
    if (afterword)
        std::fprintf(stderr, "%s\n", afterword);
    finish(75);
}

[[noreturn]] void failsay(const char *text, const char *path)
{
    progressclear();
    std::fprintf(stderr, "%s\n", text);
    sayfile(stderr, path);
    finish(75);
}

void openinput(Input &in, int fd, const char *what, const char *path, Output *sink)
{
    in.fd = fd;
    in.source = nullptr;
    in.what = what;
    in.path = path;
    in.sink = sink;
    if (!in.buf)
        in.buf = std::make_unique<char[]>(inputsize);
    in.mark = in.pos = in.end = in.scanned = 0;
    in.eof = false;
    in.last = '\n';
    progressinput(path, fd, sink == &out());
}

void openinput(Input &in, Source &source, const char *what, const char *path, Output *sink)
{
    openinput(in, source.fd, what, isstdin(path) ? "standard input" : path, sink);
    in.path = path;
    in.source = &source;
}

void emit(Input &in)
{
    if (in.pos > in.mark)
        put(*in.sink, in.buf.get() + in.mark, in.pos - in.mark);
    in.mark = in.pos;
}

static size_t fill(Input &in, char *p, size_t n)
{
    if (in.source)
        return readsource(*in.source, p, n, in);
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

void replace(Input &in, const Line &l, size_t p, size_t used, const char *text, size_t len)
{
    size_t from = l.start + p;
    if (len == used) {
        std::memcpy(in.buf.get() + from, text, len);
        return;
    }
    in.pos = from;
    emit(in);
    put(*in.sink, text, len);
    in.mark = in.pos = from + used;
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
