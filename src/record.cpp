// The record of a change to an original that must not be left half done
// (see record.h). Its first line says what it is, which file it belongs to
// and how far it got; the operation and the payload follow:
//
//   zazovozev-journal 1 S LENGTH K DEV INO OLDSIZE MTIME NSEC OPLEN NEWSIZE
//
// S is 'w' while it is written and 'r' once it is synced and may be used;
// LENGTH (20 digits) is the payload's; K is 'i' for a rewrite in place,
// whose payload is the complete new capture, or 'a' for an append, whose
// payload is the original's first bytes as they were, up to its count line.
// An append's record goes to S 'c' once everything appended is synced and
// NEWSIZE (20 digits, 0 until then) says the size it made: only from then
// on may the count lines of the original's header differ from the payload.
#include "record.h"

#include "end.h"
#include "fit.h"
#include "gzip.h"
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
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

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
    long long oldsize = 0, mtime = 0, nsec = 0, oplen = 0, newsize = 0;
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
    int got = std::sscanf(line + stateat, "%c %lld %c %llu %llu %lld %lld %lld %lld %lld", &h.state, &h.length,
                        &h.kind, &h.dev, &h.ino, &h.oldsize, &h.mtime, &h.nsec, &h.oplen, &h.newsize);
    if (got == 9)
        h.newsize = 0;
    return got >= 9 && (h.state == 'w' || h.state == 'r' || (h.state == 'c' && h.kind == 'a')) &&
           (h.kind == 'i' || h.kind == 'a');
}

// Why the fields of a record cannot all be true together, of a record
// `size` bytes long; null when they can. Such a record was damaged, and
// applying it would cut or overwrite the file with nonsense.
static const char *impossible(const Header &h, long long size)
{
    if (h.length < 0 || h.oplen < 0 || h.oldsize < 0 || h.newsize < 0 || h.nsec < 0 || h.nsec > 999999999)
        return "a size or time in it is negative or out of range";
    if (h.state == 'w')
        return nullptr;
    if (static_cast<long long>(h.linelen) + h.oplen + h.length != size)
        return "its length is not the size of what it holds";
    if (h.length == 0)
        return "it holds nothing";
    if (h.kind == 'a' && h.length > h.oldsize)
        return "it holds more of the file than the file had";
    if (h.kind == 'a' && h.state == 'c' && h.newsize < h.oldsize)
        return "the size it says the append made is below the old one";
    return nullptr;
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
// append holds: exactly, while the append was under way, or but for the
// digits of the header's count lines once it was complete (the one thing an
// append changes there, as its last step). A file written over since (by
// cp, say, which keeps the inode) is not put back from such a record: it
// would be cut to pieces.
static bool headerasleft(int fd, const Header &h, int file)
{
    static const char count[] = "AAA,snapshots,";
    const size_t countlen = sizeof count - 1;
    char was[1 << 16], now[1 << 16];
    long long at = static_cast<long long>(h.linelen) + h.oplen;
    // A compressed archive's count line is in a member of its own, which
    // the append rewrites whole.
    long long countmember = findcountmember(file, 0, h.length);
    if (countmember >= 0 && findcountmember(fd, at, h.length) != countmember)
        return false;
    bool header = true, counting = false;
    size_t column = 0;
    for (long long done = 0; done < h.length;) {
        size_t n = static_cast<size_t>(std::min<long long>(h.length - done, sizeof was));
        if (pread(fd, was, n, at + done) != static_cast<ssize_t>(n) || pread(file, now, n, done) != static_cast<ssize_t>(n))
            return false;
        for (size_t i = 0; i < n; i++) {
            if (column == 0) {
                header = header && was[i] != 'Z';
                counting = header;
            }
            if (column < countlen)
                counting = counting && was[i] == count[column];
            bool digits = counting && column >= countlen && isdigitbyte(was[i]) && isdigitbyte(now[i]);
            column = was[i] == '\n' ? 0 : column + 1;
            long long p = done + static_cast<long long>(i);
            bool counted = countmember >= 0 && p >= countmember &&
                           p < countmember + static_cast<long long>(countmembersize);
            if (was[i] != now[i] && !(h.state == 'c' && digits) && !counted)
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
    if (const char *why = impossible(h, st.st_size))
        return why;
    if (h.kind == 'a' && h.oldsize > of.st_size)
        return "the file is shorter than it says it was";
    // Once complete, the append had made the file this long; a rollback
    // under way had cut it back already, or not yet.
    if (h.kind == 'a' && h.state == 'c' && of.st_size != h.newsize && of.st_size != h.oldsize)
        return "the file is not of a size the append it records left";
    if (h.kind == 'a' && h.state != 'w' && !headerasleft(fd, h, file))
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
    f.ready = f.h.state == 'r' || f.h.state == 'c';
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

// A file with more than one name is marked, on itself, while a rewrite in
// place of it may be half done: the mark holds where its record is, so that
// a run that reaches the file by another name sees the interruption too.
static const char mark[] = "user.zazovozev-record";

// Where the record the file's mark names is; empty when it has none.
static std::string markof(int fd)
{
    char where[PATH_MAX + 1];
    ssize_t n = fgetxattr(fd, mark, where, sizeof where - 1);
    return n > 0 ? std::string(where, static_cast<size_t>(n)) : std::string();
}

// The record the file's mark names, when it is there still and ready (a
// mark whose record is gone is left over from a change completed since, one
// whose record is not ready from a change that never began).
static std::string markedrecord(int fd)
{
    std::string where = markof(fd);
    if (where.empty())
        return where;
    Fd rec(open(where.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    Header h;
    return rec.fd >= 0 && fstat(rec.fd, &st) == 0 && S_ISREG(st.st_mode) && readheader(rec.fd, h) && h.state == 'r'
               ? where
               : std::string();
}

// Refused, as a half-changed file is, when its mark names a record.
static void refusemarked(int fd, const char *path)
{
    std::string where = markedrecord(fd);
    if (where.empty())
        return;
    progressclear();
    std::fprintf(stderr,
                 "an interrupted -a --in-place run left this file changed only in part, so it is not used; the "
                 "record that completes the change is %s, beside another name of this file\nfile: \"%s\"\n"
                 "to complete it, run zazovozev -a with the file that record is beside\n",
                 shown(where.data(), where.size()).c_str(), shownpath(path).c_str());
    finish(75);
}

static void unmark(int fd)
{
    if (fremovexattr(fd, mark) == 0)
        fsync(fd);
}

// The original of this -a run until the merge opens it.
static const char *pending = nullptr;

static void completefirst(const char *path);

// Whether something is at the record's name beside the file at path.
static bool recordbeside(const char *path)
{
    char *real = realpath(path, nullptr);
    std::string target = real ? real : "";
    std::free(real);
    struct stat st, rec;
    if (target.empty() || stat(target.c_str(), &st) != 0)
        return false;
    Fd dir(open(dirof(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.fd >= 0 && fstatat(dir.fd, recordname(target.substr(target.rfind('/') + 1), st.st_ino).c_str(), &rec,
                                  AT_SYMLINK_NOFOLLOW) == 0;
}

static void completepending()
{
    const char *path = pending;
    pending = nullptr;
    if (path && recordbeside(path))
        completefirst(path);
}

void completeoriginalfirst(const char *path)
{
    pending = path;
    onfailure(completepending);
}

// Whether fd is the original of this -a run, not yet opened by the merge.
static bool ispending(int fd)
{
    struct stat a, b;
    return pending && stat(pending, &a) == 0 && fstat(fd, &b) == 0 && samefile(a, b);
}

[[noreturn]] static void refusechanging(const char *path)
{
    failsay("another run is changing this file (-a), so it is not read until that run ends", path);
}

// A file this run reads, as it was when it was opened: no lock keeps a run
// that changes it where it is out, so the end of this run looks whether one
// did. Any write moves the change time, which cannot be set back; a file
// that only grew (a capture still being written, said elsewhere) keeps its
// first bytes, which a change where it is (a count line raised, a rewrite,
// an append put back) does not. A file renamed over is not changed: what
// was read of it stays as it was. It is found again by its name, so that
// no descriptor is held for each file of a large folder.
struct Read {
    std::string path;  // as messages name it
    std::string where; // the file itself, links resolved
    struct stat st;
    uint64_t head;    // the hash of its first bytes: a few bytes an input, however many
    pid_t by;         // a child merging one group checks only its own reads
};
static std::vector<Read> reads;

static uint64_t firstbytes(int fd, long long size)
{
    std::string head(static_cast<size_t>(std::min<long long>(size, 4096)), '\0');
    ssize_t n = pread(fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return hashbytes(head.data(), head.size());
}

static bool sametime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static bool changedwhere(const Read &r)
{
    Fd fd(open(r.where.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now;
    if (fd.fd < 0 || fstat(fd.fd, &now) != 0 || !samefile(now, r.st))
        return false; // gone or renamed over: what was read is as it was
    if (now.st_size < r.st.st_size)
        return true;
    bool touched = !sametime(now.st_mtim, r.st.st_mtim) ||
                   (!sametime(now.st_ctim, r.st.st_ctim) && now.st_nlink == r.st.st_nlink);
    return touched && (now.st_size == r.st.st_size || firstbytes(fd.fd, r.st.st_size) != r.head);
}

void checkreads(const char *afterword)
{
    for (const Read &r : reads) {
        if (r.by != getpid() || !changedwhere(r))
            continue;
        failwhy("an input changed while it was read", r.path.c_str(),
                "another run changed it where it is, so what was read of it may be neither the old file nor the new",
                afterword);
    }
}

void forgetreads()
{
    reads.clear();
}

static bool lockshared(int fd)
{
    return flock(fd, LOCK_SH | LOCK_NB) == 0;
}

// A run changing the file holds its record: this one waits, at most
// --wait seconds, for it to end; true when it did, and the file is then
// as that run left it.
static bool changeended(const Found &f, int dir, const char *path)
{
    if (!waitfor(lockshared, f.fd, "another run that is changing " + shownpath(path) + " (-a)"))
        refusechanging(path);
    struct stat held, named;
    return fstat(f.fd, &held) == 0 &&
           (fstatat(dir, f.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !samefile(held, named));
}

// Run as root, an input is not read through a symbolic link of another user
// than the file's owner: whoever may write where the link is (an inbox)
// could point one at any capture on the system, and read it in the output.
static void refuseforeigninputlink(const char *path, const struct stat &target)
{
    struct stat link;
    if (geteuid() != 0 || isstdin(path) || lstat(path, &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid == 0 ||
        link.st_uid == target.st_uid)
        return;
    failsay("the input is a symbolic link of another user than the file's owner, which a run as root does not "
            "follow; nothing was merged",
            path);
}

void warnwider(const char *outpath, mode_t mode)
{
    for (const Read &r : reads) {
        if (r.by != getpid() || (mode & ~r.st.st_mode & 0044) == 0)
            continue;
        warnf("%s may be read by more users (mode %04o) than %s, one of its inputs (mode %04o)\n",
              shownpath(outpath).c_str(), static_cast<unsigned>(mode & 07777), shownpath(r.path.c_str()).c_str(),
              static_cast<unsigned>(r.st.st_mode & 07777));
        return;
    }
}

void refuseinterrupted(int fd, const char *path)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    refuseforeigninputlink(path, st);
    // Standard input redirected from a file is that file, named by where it
    // is from here on.
    char *real = realpath(isstdin(path) ? "/proc/self/fd/0" : path, nullptr);
    std::string target = real ? real : "";
    std::free(real);
    if (isstdin(path))
        path = target.empty() ? "standard input" : target.c_str();
    Fd dir(target.empty() ? -1 : open(dirof(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) {
        Found f = lookfor(dir.fd, target.substr(target.rfind('/') + 1), st, fd, path);
        Fd held(f.fd);
        if (f.fd >= 0 && !lockshared(f.fd) && changeended(f, dir.fd, path))
            f.ready = false;
        // This run's own original: its change is completed now, not refused.
        if (f.ready && ispending(fd)) {
            close(held.fd);
            held.fd = -1;
            completepending();
            f.ready = false;
        }
        if (f.ready) {
            progressclear();
            std::string seen = shown(f.name.data(), f.name.size());
            std::fprintf(stderr,
                         "an interrupted -a run left this file changed only in part, so it is not read; %s beside "
                         "it holds what completes the change\nfile: \"%s\"\n",
                         seen.c_str(), shownpath(path).c_str());
            std::fprintf(stderr, "to complete it, run: %s\n", completecommand(path).c_str());
            finish(75);
        }
    }
    if (st.st_nlink > 1)
        refusemarked(fd, path);
    // Once, as it was first seen (a run may open a file more than once),
    // and as it is after any wait above.
    if (target.empty() || fstat(fd, &st) != 0)
        return;
    for (const Read &r : reads)
        if (samefile(r.st, st) && r.by == getpid())
            return;
    reads.push_back(Read{path, target, st, firstbytes(fd, st.st_size), getpid()});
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

// What completefirst did, for the merge's own look at the original.
static struct {
    bool done = false, found = false;
    struct stat st {};
    std::string operation;
} early;

static void completefirst(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return; // the merge's own open says what is wrong
    Original o = openoriginal(path, true);
    early.operation = completerecord(path, o, early.found);
    early.done = true;
    early.st = o.st;
    // The lock stays held, for the merge to go on with.
    close(o.fd);
    close(o.dir);
}

std::string completerecord(const char *path, Original &o, bool &found)
{
    found = false;
    pending = nullptr;
    onfailure(nullptr);
    Found f = lookfor(o.dir, o.name, o.st, o.fd, path);
    Fd held(f.fd);
    if (f.fd < 0 && early.done && samefile(early.st, o.st)) {
        early.done = false;
        found = early.found;
        return early.operation;
    }
    if (f.fd < 0) {
        if (o.st.st_nlink > 1)
            refusemarked(o.fd, path);
        return "";
    }
    if (flock(f.fd, LOCK_EX | LOCK_NB) != 0)
        failsay("another run is changing this original file", path);
    // One that was not complete: the change never began.
    if (!f.ready) {
        unmark(o.fd);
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
    unmark(o.fd);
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

[[noreturn]] static void failrecord(const char *path, int err, const char *afterword)
{
    failio("failed to make the record of the change beside the original file", path, err,
           afterword ? afterword : "the original is unchanged");
}

Record beginrecord(const char *path, const Original &o, Change kind, const std::string &operation, bool *made,
                   const char *afterword)
{
    Record r;
    r.name = recordname(o.name, o.st.st_ino);
    r.fd = createrecord(o, r.name);
    if (made)
        *made = r.fd >= 0;
    if (r.fd < 0 && made)
        return r;
    if (r.fd < 0)
        failrecord(path, errno, afterword);
    char line[512];
    int n = std::snprintf(line, sizeof line, "%sw %0*d %c %llu %llu %lld %lld %ld %zu %0*d\n", magic, lengthwidth, 0,
                          static_cast<char>(kind), static_cast<unsigned long long>(o.st.st_dev),
                          static_cast<unsigned long long>(o.st.st_ino), static_cast<long long>(o.st.st_size),
                          static_cast<long long>(o.st.st_mtim.tv_sec), o.st.st_mtim.tv_nsec, operation.size(),
                          lengthwidth, 0);
    r.start = n + static_cast<long long>(operation.size());
    r.newsizeat = n - 1 - lengthwidth;
    if (flock(r.fd, LOCK_EX | LOCK_NB) != 0 || pwrite(r.fd, line, static_cast<size_t>(n), 0) != n ||
        pwrite(r.fd, operation.data(), operation.size(), n) != static_cast<ssize_t>(operation.size()) ||
        lseek(r.fd, r.start, SEEK_SET) != r.start)
        failrecord(path, errno, afterword);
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

void appendedrecord(Record &r, const char *path, const Original &o, long long size)
{
    char digits[lengthwidth + 1];
    std::snprintf(digits, sizeof digits, "%0*lld", lengthwidth, size);
    if (fsync(o.fd) != 0)
        failio("failed to write original file", path, errno, nullptr);
    if (pwrite(r.fd, digits, lengthwidth, r.newsizeat) != lengthwidth || pwrite(r.fd, "c", 1, stateat) != 1 ||
        fsync(r.fd) != 0)
        failio("failed to write the record of the change beside the original file", path, errno, nullptr);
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

// The append under way, as plain values: a signal handler puts it back.
static struct {
    int record, file, dir;
    long long start, length, oldsize, mtime, nsec;
    char name[NAME_MAX + 1];
    char said[512];
    size_t saidlen;
} stopping;

// In the handler of a stop signal: only calls that are safe there. Should
// any fail, the record stays, ready for the next run.
static void undoonsignal()
{
    static char bytes[1 << 16];
    for (long long done = 0; done < stopping.length;) {
        size_t want = static_cast<size_t>(std::min<long long>(stopping.length - done, sizeof bytes));
        ssize_t got = pread(stopping.record, bytes, want, stopping.start + done);
        if (got <= 0)
            return;
        for (ssize_t put = 0; put < got;) {
            ssize_t w = pwrite(stopping.file, bytes + put, static_cast<size_t>(got - put), done + put);
            if (w <= 0)
                return;
            put += w;
        }
        done += got;
    }
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(stopping.mtime), stopping.nsec}};
    if (ftruncate(stopping.file, stopping.oldsize) != 0 || futimens(stopping.file, times) != 0 ||
        fsync(stopping.file) != 0 || unlinkat(stopping.dir, stopping.name, 0) != 0)
        return;
    fsync(stopping.dir);
    ssize_t w = write(2, stopping.said, stopping.saidlen);
    (void)w;
}

void undoappendonstop(const Record &r, const Original &o, const char *path)
{
    struct stat st;
    if (fstat(r.fd, &st) != 0 || r.name.size() >= sizeof stopping.name)
        return;
    stopping.record = r.fd;
    stopping.file = o.fd;
    stopping.dir = o.dir;
    stopping.start = r.start;
    stopping.length = static_cast<long long>(st.st_size) - r.start;
    stopping.oldsize = static_cast<long long>(o.st.st_size);
    stopping.mtime = static_cast<long long>(o.st.st_mtim.tv_sec);
    stopping.nsec = o.st.st_mtim.tv_nsec;
    std::memcpy(stopping.name, r.name.c_str(), r.name.size() + 1);
    std::string said = "stopped by a signal: the append to " + shownpath(path) + " was rolled back, and the file is "
                       "again as it was before\n";
    stopping.saidlen = std::min(said.size(), sizeof stopping.said);
    std::memcpy(stopping.said, said.data(), stopping.saidlen);
    undoonstop(undoonsignal);
}

void dropappendrecord(Record &r, const char *path, const Original &o)
{
    // A stop signal now waits until the record is gone, and the run then
    // ends on it with the append complete.
    sigset_t stops, was;
    sigemptyset(&stops);
    for (int sig : {SIGHUP, SIGINT, SIGTERM})
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &was);
    undoonstop(nullptr);
    undoonfinish(nullptr);
    droprecord(r, path, o);
    sigprocmask(SIG_SETMASK, &was, nullptr);
}

void abandonrecord(Record &r, const Original &o)
{
    unlinkat(o.dir, r.name.c_str(), 0);
    removeonfinish(-1, nullptr);
    close(r.fd);
    r.fd = -1;
}

void markrewrite(const char *path, const Original &o, const Record &r)
{
    if (o.st.st_nlink < 2)
        return;
    char dirlink[64], dir[PATH_MAX + 1];
    std::snprintf(dirlink, sizeof dirlink, "/proc/self/fd/%d", o.dir);
    ssize_t n = readlink(dirlink, dir, sizeof dir - 1);
    std::string where = n > 0 ? std::string(dir, static_cast<size_t>(n)) + "/" + r.name : std::string();
    if (!where.empty() && fsetxattr(o.fd, mark, where.data(), where.size(), 0) == 0) {
        if (fsync(o.fd) == 0)
            return;
        int err = errno;
        fremovexattr(o.fd, mark);
        failio("failed to write original file", path, err, "the original is unchanged; the merged data are in temp.elvo");
    }
    int err = errno;
    progressclear();
    std::fprintf(stderr,
                 "the original file has another name (a hard link), and no mark can be put on the file itself (%s) "
                 "to show a run that reaches it by that name that a rewrite in place was interrupted; nothing was "
                 "merged\nfile: \"%s\"\nthe merged data are in temp.elvo\n",
                 std::strerror(where.empty() ? ENAMETOOLONG : err), shownpath(path).c_str());
    finish(75);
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
    unmark(o.fd);
}

void recordbytes(Record &r, const char *path, const Original &o, long long n)
{
    if (!copyout(o.fd, 0, n, r.fd, r.start))
        failrecord(path, errno, nullptr);
}
