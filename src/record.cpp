// The record of a change to an original that must not be left half done
// (see record.h). Its first line says what it is, which file it belongs to
// and how far it got; the operation and the payload follow:
//
//   zazovozev-journal 1 S LENGTH K DEV INO OLDSIZE MTIME NSEC OPLEN
//
// S is 'w' while it is written and 'r' once it is synced and may be used;
// LENGTH (20 digits) is the payload's; K is 'i' for a rewrite in place,
// whose payload is the complete new capture, or 'a' for an append, whose
// payload is the original's first bytes as they were, up to its count line.
#include "record.h"

#include "end.h"
#include "lines.h"
#include "progress.h"
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

static const char magic[] = "zazovozev-journal 1 ";
static const size_t stateat = sizeof magic - 1;
static const size_t lengthat = stateat + 2;
static const int lengthwidth = 20;
static const char suffix[] = ".zazovozev-journal";

// What the first line of a record says.
struct Header {
    char state = 0;
    long long length = 0;
    char kind = 0;
    unsigned long long dev = 0, ino = 0;
    long long oldsize = 0, mtime = 0, nsec = 0, oplen = 0;
    size_t linelen = 0;
};

std::string recordname(const std::string &name, unsigned long long ino)
{
    if (name.size() + sizeof suffix - 1 <= NAME_MAX)
        return name + suffix;
    // Too long a name is cut, and the inode keeps the record its own.
    std::string id = "." + std::to_string(ino);
    return name.substr(0, NAME_MAX - (sizeof suffix - 1) - id.size()) + id + suffix;
}

std::string operationof(const std::string &options, const char *const *paths, int n)
{
    std::string op = options;
    for (int i = 0; i < n; i++) {
        struct stat st;
        if (isstdin(paths[i]) || stat(paths[i], &st) != 0 || !S_ISREG(st.st_mode))
            return "";
        char id[128];
        std::snprintf(id, sizeof id, "%llu %llu %lld %lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                      static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
        // By what it is, not by the name it was given: the same files
        // reached by other paths (from another directory) are the same merge.
        op += '\0';
        op += id;
    }
    return op;
}

static bool readheader(int fd, Header &h)
{
    char line[512];
    ssize_t n = pread(fd, line, sizeof line - 1, 0);
    if (n <= 0)
        return false;
    line[n] = '\0';
    char *nl = static_cast<char *>(std::memchr(line, '\n', static_cast<size_t>(n)));
    if (!nl || std::strncmp(line, magic, stateat) != 0)
        return false;
    *nl = '\0';
    h.linelen = static_cast<size_t>(nl - line) + 1;
    return std::sscanf(line + stateat, "%c %lld %c %llu %llu %lld %lld %lld %lld", &h.state, &h.length, &h.kind,
                       &h.dev, &h.ino, &h.oldsize, &h.mtime, &h.nsec, &h.oplen) == 9 &&
           (h.state == 'w' || h.state == 'r') && (h.kind == 'i' || h.kind == 'a') && h.length >= 0 &&
           h.oplen >= 0 && h.oldsize >= 0;
}

// A record found beside a file.
struct Found {
    int fd = -1;
    std::string name;
    Header h;
    bool ready = false; // complete and synced: the change may have begun
};

static void ignored(const std::string &name, const char *path, const char *why)
{
    progressclear();
    std::string seen = shown(name.data(), name.size()), file = shown(path, std::strlen(path));
    std::fprintf(stderr, "warning: %s beside %s is not a record this tool trusts (%s), so it is ignored\n",
                 seen.c_str(), file.c_str(), why);
}

// A record cut short while its first line was written: empty, or the start
// of that line without its end.
static bool cutshort(int fd)
{
    char line[512];
    ssize_t n = pread(fd, line, sizeof line, 0);
    if (n < 0 || std::memchr(line, '\n', static_cast<size_t>(n)))
        return false;
    return std::memcmp(line, magic, std::min(static_cast<size_t>(n), stateat)) == 0;
}

// Whether the file's first bytes are still those a ready record of an
// append holds, but for digits in the header's AAA lines (its count lines,
// the one thing an append changes there). A file written over since (by cp,
// say, which keeps the inode) is not put back from such a record: it would
// be cut to pieces.
static bool headerasleft(int fd, const Header &h, int file)
{
    char was[1 << 16], now[1 << 16];
    long long at = static_cast<long long>(h.linelen) + h.oplen;
    bool linestart = true, header = true, aaa = false;
    for (long long done = 0; done < h.length;) {
        size_t n = static_cast<size_t>(std::min<long long>(h.length - done, sizeof was));
        if (pread(fd, was, n, at + done) != static_cast<ssize_t>(n) || pread(file, now, n, done) != static_cast<ssize_t>(n))
            return false;
        for (size_t i = 0; i < n; i++) {
            if (linestart) {
                header = header && was[i] != 'Z';
                aaa = header && was[i] == 'A';
            }
            linestart = was[i] == '\n';
            if (was[i] != now[i] && !(aaa && isdigitbyte(now[i])))
                return false;
        }
        done += static_cast<long long>(n);
    }
    return true;
}

// Whether a file a ready record of a rewrite in place belongs to may still
// be the one it was rewriting: its old size (the rewrite had not written
// yet), or its first bytes those of the new capture (it had). A file written
// over since (by cp, which keeps the inode) is not overwritten from it.
static bool rewriteasleft(int fd, const Header &h, const struct stat &of, int file)
{
    if (of.st_size == h.oldsize)
        return true;
    char was[4096], now[4096];
    size_t n = static_cast<size_t>(std::min<long long>(h.length, sizeof was));
    long long at = static_cast<long long>(h.linelen) + h.oplen;
    return pread(fd, was, n, at) == static_cast<ssize_t>(n) && pread(file, now, n, 0) == static_cast<ssize_t>(n) &&
           std::memcmp(was, now, n) == 0;
}

// Why a file at the record's name is not a record of a change to the
// original `of`, open as `file`; null when it is one (one cut short has
// state 0).
static const char *untrusted(int fd, const struct stat &st, const struct stat &of, int file, Header &h)
{
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (st.st_nlink != 1)
        return "it has another name, a hard link";
    if (st.st_uid != 0 && st.st_uid != of.st_uid && st.st_uid != geteuid())
        return "it belongs to another user";
    if (!readheader(fd, h)) {
        h.state = 0;
        return cutshort(fd) ? nullptr : "it is not a record of a change";
    }
    if (h.dev != static_cast<unsigned long long>(of.st_dev) || h.ino != static_cast<unsigned long long>(of.st_ino))
        return "it names another file";
    if (h.kind == 'a' && h.oldsize > of.st_size)
        return "the file is shorter than it says it was";
    if (h.kind == 'a' && h.state == 'r' && !headerasleft(fd, h, file))
        return "the file's first bytes are not those it holds";
    if (h.kind == 'i' && h.state == 'r' && !rewriteasleft(fd, h, of, file))
        return "the file was written over since: its first bytes are not those of the rewrite";
    return nullptr;
}

// The record beside the file `of`, named `name` in the directory dir; none
// (fd -1) when there is none or the one there is not trusted.
static Found lookfor(int dir, const std::string &name, const struct stat &of, int file, const char *path)
{
    Found f;
    f.name = recordname(name, of.st_ino);
    struct stat st;
    if (fstatat(dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return f;
    // Nothing but a regular file is opened, not even to look.
    const char *why = "it is not a regular file";
    int fd = -1;
    if (S_ISREG(st.st_mode)) {
        fd = openat(dir, f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        why = fd < 0 || fstat(fd, &st) != 0 ? "it cannot be read" : untrusted(fd, st, of, file, f.h);
    }
    if (why) {
        if (fd >= 0)
            close(fd);
        ignored(f.name, path, why);
        return f;
    }
    f.fd = fd;
    f.ready = f.h.state == 'r' &&
              st.st_size == static_cast<off_t>(f.h.linelen) + f.h.oplen + f.h.length;
    return f;
}

// A name that a shell reads back as it is, or empty when it holds bytes that
// should not reach a terminal.
static std::string shellquoted(const char *name)
{
    std::string q = "'";
    for (const char *s = name; *s; s++) {
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f)
            return "";
        q += *s == '\'' ? std::string("'\\''") : std::string(1, *s);
    }
    return q + "'";
}

std::string completecommand(const char *path)
{
    std::string quoted = shellquoted(path);
    return quoted.empty() ? "zazovozev -a with this file alone" : "zazovozev -a " + quoted;
}

// A lock on the whole of a file through one descriptor of it, which lasts as
// long as that descriptor is open: readers share it, a run that changes the
// file where it is holds it alone. Where the file system has no such locks,
// nothing is locked.
static bool lockwhole(int fd, short type)
{
    struct flock whole = {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &whole) == 0 || (errno != EAGAIN && errno != EACCES);
}

[[noreturn]] static void refusechanging(const char *path)
{
    failsay("another run is changing this file (-a), so it is not read until that run ends", path);
}

void excludereaders(const char *path, const Original &o, const char *afterword)
{
    if (!lockwhole(o.fd, F_WRLCK))
        failwhy("failed to change the original file where it is", path, "another run is reading it", afterword);
}

void refuseinterrupted(int fd, const char *path)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // Standard input redirected from a file is that file, named by where it
    // is from here on.
    char *real = realpath(isstdin(path) ? "/proc/self/fd/0" : path, nullptr);
    std::string target = real ? real : "";
    std::free(real);
    if (isstdin(path))
        path = target.empty() ? "standard input" : target.c_str();
    // Held while the file is read: no run changes it where it is meanwhile,
    // and one that is changing it keeps this run out.
    if (!lockwhole(fd, F_RDLCK))
        refusechanging(path);
    if (target.empty())
        return;
    Fd dir(open(dirof(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return;
    Found f = lookfor(dir.fd, target.substr(target.rfind('/') + 1), st, fd, path);
    Fd held(f.fd);
    if (!f.ready)
        return;
    progressclear();
    std::string seen = shown(f.name.data(), f.name.size());
    if (flock(f.fd, LOCK_SH | LOCK_NB) != 0)
        refusechanging(path);
    std::fprintf(stderr,
                 "an interrupted -a run left this file changed only in part, so it is not read; %s beside it "
                 "holds what completes the change\nfile: \"%s\"\n",
                 seen.c_str(), shownpath(path).c_str());
    std::fprintf(stderr, "to complete it, run: %s\n", completecommand(path).c_str());
    finish(75);
}

static char buffer[1 << 20];

// Bytes [at, at + n) of one file written to another from toat on; false
// with errno set when a read or a write fails.
static bool copyout(int from, long long at, long long n, int to, long long toat = 0)
{
    long long done = 0;
    while (done < n) {
        size_t want = static_cast<size_t>(std::min<long long>(n - done, sizeof buffer));
        ssize_t got = pread(from, buffer, want, at + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        for (ssize_t put = 0; put < got;) {
            ssize_t w = pwrite(to, buffer + put, static_cast<size_t>(got - put), toat + done + put);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            put += w;
        }
        done += got;
    }
    return true;
}

// Room on disk for the original to grow to size bytes, taken before a byte
// of it changes; false (errno set) when there is none, with what was taken
// given back and the original's times put back.
static bool takeroom(const Original &o, long long size)
{
    struct stat now;
    // The blocks the file has are its own: only what it grows by is taken,
    // which costs the same whatever its size.
    if (fstat(o.fd, &now) != 0 || size <= now.st_size ||
        fallocate(o.fd, FALLOC_FL_KEEP_SIZE, now.st_size, size - now.st_size) == 0 || errno == EOPNOTSUPP)
        return true;
    int err = errno;
    struct timespec times[2] = {now.st_atim, now.st_mtim};
    if (ftruncate(o.fd, now.st_size) == 0)
        futimens(o.fd, times);
    errno = err;
    return false;
}

// The change a ready record holds, carried out on the original: the new
// capture written over it, or its old first bytes and size put back.
static bool apply(const Found &f, const Original &o, bool room)
{
    long long start = static_cast<long long>(f.h.linelen) + f.h.oplen;
    bool append = f.h.kind == 'a';
    if (room && !append && !takeroom(o, f.h.length))
        return false;
    if (!copyout(f.fd, start, f.h.length, o.fd) || ftruncate(o.fd, append ? f.h.oldsize : f.h.length) != 0)
        return false;
    if (append) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {f.h.mtime, f.h.nsec}};
        futimens(o.fd, times);
    }
    return fsync(o.fd) == 0;
}

static std::string operationin(const Found &f)
{
    std::string op(static_cast<size_t>(f.h.oplen), '\0');
    if (f.h.oplen > 0 && pread(f.fd, op.data(), op.size(), static_cast<off_t>(f.h.linelen)) != f.h.oplen)
        return "";
    return op;
}

// The record is gone for good: its removal synced, or, should it stay, its
// mark taken back so that no later run acts on it.
static void forget(int dir, int fd, const std::string &name, const char *path)
{
    if (unlinkat(dir, name.c_str(), 0) != 0) {
        int err = errno;
        if (pwrite(fd, "w", 1, stateat) != 1 || fsync(fd) != 0)
            failio("failed to remove the record of the change", path, err,
                   "the original is complete, but the record beside it may lead a later run to change it again");
        std::fprintf(stderr, "warning: could not remove the record beside %s: %s; it is marked as not to be used\n",
                     shownpath(path).c_str(), std::strerror(err));
        return;
    }
    if (fsync(dir) != 0)
        failio("failed to sync the original file's directory", path, errno,
               "the original is complete; the record beside it may come back after a crash");
}

std::string completerecord(const char *path, Original &o, bool &found)
{
    found = false;
    Found f = lookfor(o.dir, o.name, o.st, o.fd, path);
    Fd held(f.fd);
    if (f.fd < 0)
        return "";
    if (flock(f.fd, LOCK_EX | LOCK_NB) != 0)
        failsay("another run is changing this original file", path);
    // One that was not complete: the change never began.
    if (!f.ready) {
        unlinkat(o.dir, f.name.c_str(), 0);
        return "";
    }
    requirewritable(path, o);
    if (!apply(f, o, true)) {
        static std::string torn;
        torn = "the original is not complete yet; the record beside it still holds what completes it: run: " +
               completecommand(path);
        failio("failed to write original file", path, errno, torn.c_str());
    }
    forget(o.dir, f.fd, f.name, path);
    if (fstat(o.fd, &o.st) != 0)
        failopen("failed to open original file for reading", path);
    progressclear();
    std::string file = shown(path, std::strlen(path));
    if (f.h.kind == 'i')
        std::fprintf(stderr, "completed the rewrite in place of %s that an interrupted run began, from the record "
                             "beside it\n",
                     file.c_str());
    else
        std::fprintf(stderr, "rolled back the append to %s that an interrupted run began, from the record beside "
                             "it: the file is again as it was before\n",
                     file.c_str());
    found = true;
    // An append rolled back did not happen: the run does its own job.
    return f.h.kind == 'i' ? operationin(f) : "";
}

void refuserecordtaken(const char *path, const Original &o)
{
    struct stat st;
    if (fstatat(o.dir, recordname(o.name, o.st.st_ino).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    progressclear();
    std::fprintf(stderr, "no record of the rewrite can be made in the original file's directory (%s), which a "
                         "rewrite in place needs so that an interruption can be completed; nothing was merged\n"
                         "file: \"%s\"\nleave out -a and redirect standard output to a new file\n",
                 std::strerror(EEXIST), shownpath(path).c_str());
    finish(75);
}

// A record of this run, removed should the run end before it is ready.
static int createrecord(const Original &o, const std::string &name)
{
    sigset_t stops, was;
    sigemptyset(&stops);
    for (int sig : {SIGHUP, SIGINT, SIGTERM})
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &was);
    int fd = openat(o.dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int err = errno;
    if (fd >= 0)
        removeonfinish(o.dir, name.c_str());
    sigprocmask(SIG_SETMASK, &was, nullptr);
    errno = err;
    return fd;
}

[[noreturn]] static void failrecord(const char *path, int err)
{
    failio("failed to make the record of the change beside the original file", path, err,
           "the original is unchanged");
}

Record beginrecord(const char *path, const Original &o, Change kind, const std::string &operation, bool *made)
{
    Record r;
    r.name = recordname(o.name, o.st.st_ino);
    r.fd = createrecord(o, r.name);
    if (made)
        *made = r.fd >= 0;
    if (r.fd < 0 && made)
        return r;
    if (r.fd < 0)
        failrecord(path, errno);
    char line[512];
    int n = std::snprintf(line, sizeof line, "%sw %0*d %c %llu %llu %lld %lld %ld %zu\n", magic, lengthwidth, 0,
                          static_cast<char>(kind), static_cast<unsigned long long>(o.st.st_dev),
                          static_cast<unsigned long long>(o.st.st_ino), static_cast<long long>(o.st.st_size),
                          static_cast<long long>(o.st.st_mtim.tv_sec), o.st.st_mtim.tv_nsec, operation.size());
    r.start = n + static_cast<long long>(operation.size());
    if (flock(r.fd, LOCK_EX | LOCK_NB) != 0 || pwrite(r.fd, line, static_cast<size_t>(n), 0) != n ||
        pwrite(r.fd, operation.data(), operation.size(), n) != static_cast<ssize_t>(operation.size()) ||
        lseek(r.fd, r.start, SEEK_SET) != r.start)
        failrecord(path, errno);
    return r;
}

void readyrecord(Record &r, const char *path, const Original &o)
{
    struct stat st;
    char length[lengthwidth + 1];
    const char *failed = nullptr;
    if (fstat(r.fd, &st) != 0)
        failed = "failed to make the record of the change beside the original file";
    else if (fsync(r.fd) != 0)
        failed = "failed to write the record of the change beside the original file";
    else if (fsync(o.dir) != 0)
        failed = "failed to sync the original file's directory";
    if (!failed) {
        std::snprintf(length, sizeof length, "%0*lld", lengthwidth, static_cast<long long>(st.st_size) - r.start);
        if (pwrite(r.fd, length, lengthwidth, lengthat) != lengthwidth || pwrite(r.fd, "r", 1, stateat) != 1 ||
            fsync(r.fd) != 0)
            failed = "failed to write the record of the change beside the original file";
    }
    // The run's end removes the record, which no change follows then.
    if (failed)
        failio(failed, path, errno, "the original is unchanged");
    removeonfinish(-1, nullptr);
}

void droprecord(Record &r, const char *path, const Original &o)
{
    forget(o.dir, r.fd, r.name, path);
    close(r.fd);
    r.fd = -1;
}

bool undorecord(Record &r, const Original &o)
{
    Found f;
    f.fd = r.fd;
    if (!readheader(r.fd, f.h) || !apply(f, o, false))
        return false;
    if (unlinkat(o.dir, r.name.c_str(), 0) != 0 || fsync(o.dir) != 0)
        return false;
    close(r.fd);
    r.fd = -1;
    return true;
}

void abandonrecord(Record &r, const Original &o)
{
    unlinkat(o.dir, r.name.c_str(), 0);
    removeonfinish(-1, nullptr);
    close(r.fd);
    r.fd = -1;
}

void rewritefromrecord(const char *path, const Original &o, const Record &r)
{
    Found f;
    f.fd = r.fd;
    if (!readheader(r.fd, f.h))
        failio("failed to read the record of the change", path, EIO, "the original is unchanged");
    if (!takeroom(o, f.h.length)) {
        int err = errno;
        // The change did not begin: the record goes, and the original is as
        // it was, its times included.
        forget(o.dir, r.fd, r.name, path);
        failio("failed to write original file", path, err, keptintemp());
    }
    if (!apply(f, o, false)) {
        static std::string torn;
        torn = "the original is not complete yet; the record beside it holds its complete new content: to "
               "complete it, run: " + completecommand(path);
        failio("failed to write original file", path, errno, torn.c_str());
    }
}

void recordbytes(Record &r, const char *path, const Original &o, long long n)
{
    if (!copyout(o.fd, 0, n, r.fd, r.start))
        failrecord(path, errno);
}
