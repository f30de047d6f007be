// The buffered writer, the forms of a failure and the end of the run with
// what it keeps or removes (see end.h).
#include "end.h"
#include "gzip.h"

#include "lines.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <unistd.h>

static Output *keep;
static void (*failing)();
static void (*undoing)();
static void (*volatile undoingonstop)();
// Kept as plain bytes: a signal handler reads it.
static int unfinisheddir = -1;
static char unfinished[NAME_MAX + 1];
static char unfinishedtemp[NAME_MAX + 1];
static int lockdir = -1;
static char lockfile[NAME_MAX + 1];
static bool reportsout = false;
static long long warnings = 0;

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
        o.buf = std::make_unique<char[]>(outputsize + outputslack);
    o.len = 0;
}

// Standard output's writer, whose buffer is made at its first use.
static Output stdoutput;

Output &out()
{
    if (!stdoutput.buf)
        openoutput(stdoutput, 1, "failed to write standard output", "standard output");
    return stdoutput;
}

static Output &errout()
{
    static Output o;
    if (!o.buf) {
        openoutput(o, 2, "failed to write standard error", "standard error");
        o.unbuffered = true;
    }
    return o;
}

Output &say()
{
    return reportsout ? out() : errout();
}

void reportsonstdout(bool on)
{
    reportsout = on;
}

static bool quietwarnings = false;

void quietwarn(bool on)
{
    quietwarnings = on;
}

void warnf(const char *fmt, ...)
{
    progressclear();
    warnings++;
    if (quietwarnings)
        return;
    std::fputs("warning: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

long long warningcount()
{
    return warnings;
}

bool writeall(Output &o, const char *p, size_t n)
{
    if (o.deflating)
        return deflatewrite(o, p, n);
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

void failwrite(Output &o)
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
        if (o.unbuffered)
            flush(o);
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
    put(say(), text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

void keeponfinish(Output *o)
{
    keep = o;
}

static void removeunfinished()
{
    if (unfinished[0])
        unlinkat(unfinisheddir, unfinished, 0);
    if (unfinishedtemp[0])
        unlink(unfinishedtemp);
}

static void catchstops();

// A name kept as plain bytes for the signal handler; one too long for it
// is not kept.
template <size_t n> static void keepname(char (&kept)[n], const char *name)
{
    kept[0] = '\0';
    if (name && std::strlen(name) < n)
        std::strcpy(kept, name);
    catchstops();
}

void unlockonfinish(int dir, const char *name)
{
    lockdir = dir;
    keepname(lockfile, name);
}

// Last of all: the lock's name goes while it is still held.
static void removelock()
{
    if (lockfile[0])
        unlinkat(lockdir, lockfile, 0);
}

void undoonfinish(void (*undo)())
{
    undoing = undo;
}

void onfailure(void (*hook)())
{
    failing = hook;
}

void undoonstop(void (*undo)())
{
    undoingonstop = undo;
    catchstops();
}

static void stopped(int sig)
{
    if (void (*undo)() = undoingonstop) {
        undoingonstop = nullptr;
        undo();
    }
    removeunfinished();
    removelock();
    signal(sig, SIG_DFL);
    raise(sig);
}

void removeonfinish(int dir, const char *name)
{
    unfinisheddir = dir;
    keepname(unfinished, name);
}

void removetemponfinish(const char *name)
{
    keepname(unfinishedtemp, name);
}

// Stop signals remove what is to be removed while there is something.
static void catchstops()
{
    // A signal ignored from the start (a run under nohup) stays ignored, and
    // each gets back what it had once the file is forgotten.
    static const int stops[] = {SIGHUP, SIGINT, SIGTERM};
    static struct sigaction was[3];
    static bool saved = false;
    if (!saved) {
        for (int i = 0; i < 3; i++)
            sigaction(stops[i], nullptr, &was[i]);
        saved = true;
    }
    for (int i = 0; i < 3; i++) {
        if (was[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction sa = was[i];
        if (unfinished[0] || unfinishedtemp[0] || undoingonstop || lockfile[0]) {
            sa = {};
            sa.sa_handler = stopped;
            sigemptyset(&sa.sa_mask);
        }
        sigaction(stops[i], &sa, nullptr);
    }
}

[[noreturn]] void finish(int status)
{
    progressclear();
    if (keep && keep->len > 0)
        writeall(*keep, keep->buf.get(), keep->len); // a second failure would add nothing
    if (status != 0 && failing) {
        void (*hook)() = failing;
        failing = nullptr;
        hook();
    }
    if (status != 0 && undoing) {
        void (*undo)() = undoing;
        undoing = nullptr; // a failure while it runs ends the run as it is
        undo();
    }
    removeunfinished();
    // A failed run that never used standard output has nothing there to
    // write out, and makes no buffer for it: a failed allocation ends the
    // run here too.
    removelock();
    if (status != 0 && !stdoutput.buf)
        std::exit(status);
    Output &o = out();
    if (status == 0 && o.fd >= 0)
        closeoutput(o);
    if (o.len > 0 && !writeall(o, o.buf.get(), o.len))
        std::perror(o.what);
    std::exit(status);
}

std::string shownpath(const char *path)
{
    return shown(path, std::strlen(path));
}

// Nothing here may allocate: the allocator has just failed.
[[noreturn]] static void outofmemory()
{
    static bool met = false;
    if (met)
        std::_Exit(75); // once more on the way out: the message is out already
    met = true;
    progressclear();
    std::fputs("zazovozev: out of memory (is a limit such as ulimit -v too low?); the run stops here, leaving its "
               "files as a failed write does\n",
               stderr);
    finish(75);
}

void finishoutofmemory()
{
    std::set_new_handler(outofmemory);
}

static void sayfile(FILE *f, const char *path)
{
    std::fprintf(f, "file: \"%s\"\n", shownpath(path).c_str());
}

[[noreturn]] void failopen(const char *what, const char *path)
{
    progressclear();
    std::perror(what);
    Output &o = say();
    putstr(o, "file: \"");
    putstr(o, shownpath(path).c_str());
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
