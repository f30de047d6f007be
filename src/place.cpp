#include "place.h"

#include "io.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

const char tempname[] = "temp.elvo";

// While an original is rewritten in place, temp.elvo holds the only complete
// copy of the merged data. It says so by this mode, which survives a crash
// and which no run gives temp.elvo otherwise; the next run leaves it alone.
static const mode_t onlycopy = 0400;

static const char *const busytemp = "temp.elvo is in use by another run in this directory";

bool samefile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void refusetempinput(int fd, const char *path)
{
    struct stat temp, st;
    if (lstat(tempname, &temp) == 0 && fstat(fd, &st) == 0 && samefile(st, temp))
        failsay("input is the temporary file temp.elvo", path);
}

void refusetempinput(const char *path)
{
    struct stat temp, st;
    if (lstat(tempname, &temp) == 0 && stat(path, &st) == 0 && samefile(st, temp))
        failsay("input is the temporary file temp.elvo", path);
}

// The original named by the note line that opens temp.elvo.
static std::string notedname(int fd)
{
    char line[4096];
    ssize_t n = pread(fd, line, sizeof line - 1, 0);
    if (n <= 0)
        return "another file";
    line[n] = '\0';
    const char head[] = "AAA,note,merged file ", tail[] = " starts here\n";
    char *end = std::strstr(line, tail);
    if (std::strncmp(line, head, sizeof head - 1) != 0 || !end)
        return "another file";
    return std::string(line + sizeof head - 1, end);
}

[[noreturn]] static void refuseonlycopy(int fd)
{
    std::string name = notedname(fd);
    std::fprintf(stderr,
                 "temp.elvo holds the merged data for %s, whose rewrite in place was interrupted: it may be the "
                 "only complete copy, so it is left alone\nfile: \"temp.elvo\"\n"
                 "if %s is incomplete, move temp.elvo aside and restore %s from it (its snapshot count is still "
                 "the old one); if %s is complete, remove temp.elvo\n",
                 name.c_str(), name.c_str(), name.c_str(), name.c_str());
    finish(75);
}

// A temp.elvo marked as the only copy may be in use by a run rewriting its
// original right now, or left by one that was interrupted.
[[noreturn]] static void refusemarked()
{
    int fd = open(tempname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        failopen("failed to open temporary file for write", tempname);
    if (flock(fd, LOCK_SH | LOCK_NB) != 0)
        failsay(busytemp, tempname);
    refuseonlycopy(fd);
}

// What another user left at temp.elvo is neither read nor written: in a
// shared directory they could read the merged data or slip bytes into them.
static void refuseunusable(const struct stat &st)
{
    if (st.st_uid != geteuid())
        failsay("temp.elvo belongs to another user and is left alone", tempname);
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) == onlycopy)
        refusemarked();
}

// Standard output or standard error into temp.elvo would land on the merged
// data, or over the copy kept after a failure.
static void refusestandardfds(const struct stat &held)
{
    struct stat st;
    if (fstat(1, &st) == 0 && samefile(st, held))
        failsay("standard output is the temporary file temp.elvo", tempname);
    if (fstat(2, &st) == 0 && samefile(st, held))
        failsay("standard error is the temporary file temp.elvo", tempname);
}

int opentemp()
{
    const char *what = "failed to open temporary file for write";
    for (int tries = 0; tries < 100; tries++) {
        struct stat named;
        if (lstat(tempname, &named) == 0)
            refuseunusable(named);
        int fd = open(tempname, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            failopen(what, tempname);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                failsay(busytemp, tempname);
            failopen(what, tempname);
        }
        // The run that held the lock may have removed the name meanwhile.
        struct stat held;
        if (fstat(fd, &held) != 0)
            failopen(what, tempname);
        if (lstat(tempname, &named) != 0 || !samefile(held, named)) {
            close(fd);
            continue;
        }
        refuseunusable(held);
        refusestandardfds(held);
        if (ftruncate(fd, 0) != 0)
            failopen(what, tempname);
        return fd;
    }
    failsay(busytemp, tempname);
}

static bool changed(const struct stat &was, const struct stat &now)
{
    return !samefile(was, now) || was.st_size != now.st_size || was.st_mtim.tv_sec != now.st_mtim.tv_sec ||
           was.st_mtim.tv_nsec != now.st_mtim.tv_nsec;
}

Original openoriginal(const char *path, bool append)
{
    const char *what = "failed to open original file for reading";
    Original o;
    if (!append) {
        o.fd = open(path, O_RDONLY | O_CLOEXEC);
        if (o.fd < 0 || fstat(o.fd, &o.st) != 0)
            failopen(what, path);
        return o;
    }
    for (int tries = 0; tries < 100; tries++) {
        // Not blocking on a FIFO: it is refused, not waited for.
        o.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (o.fd < 0 || fstat(o.fd, &o.st) != 0)
            failopen(what, path);
        if (!S_ISREG(o.st.st_mode))
            failsay("the original file is not a regular file, so -a cannot replace it", path);
        if (flock(o.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                failsay("another run is merging into this original file", path);
            failopen(what, path);
        }
        // A run that held the lock may have replaced the file meanwhile.
        struct stat named;
        if (stat(path, &named) == 0 && samefile(named, o.st) && fcntl(o.fd, F_SETFL, 0) == 0 &&
            fstat(o.fd, &o.st) == 0)
            return o;
        close(o.fd);
    }
    failsay("another run is merging into this original file", path);
}

[[noreturn]] static void failchanged(const char *path)
{
    std::fprintf(stderr, "the original file changed while it was merged, so nothing was written back\n");
    std::fprintf(stderr, "file: \"%s\"\nthe merged data are in temp.elvo\n", path);
    finish(75);
}

void checkunchanged(const char *path, const Original &o)
{
    struct stat held, named;
    if (fstat(o.fd, &held) != 0 || stat(path, &named) != 0 || changed(o.st, held) || changed(o.st, named))
        failchanged(path);
}

static void syncfd(int fd, const char *what, const char *path, const char *afterword)
{
    if (fsync(fd) != 0)
        failio(what, path, errno, afterword);
}

static std::string dirof(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Gives the new file the original's permission bits and, where this run may
// set them, its owner and group; false when they cannot be kept.
static bool takeover(int fd, const struct stat &st)
{
    if (fchown(fd, st.st_uid, st.st_gid) != 0)
        return false;
    return fchmod(fd, st.st_mode & 07777) == 0;
}

// The new file beside the target, created so that no one can have put a
// file or a link there first; -1 when a rename cannot be used.
static int createnew(Replacement &r, const Original &o)
{
    r.newpath = r.target + ".zazovozev-XXXXXX";
    int fd = mkostemp(r.newpath.data(), O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENAMETOOLONG)
            return -1;
        failopen("failed to create the new original file", r.newpath.c_str());
    }
    removeonfinish(r.newpath.c_str());
    if (!takeover(fd, o.st)) {
        close(fd);
        unlink(r.newpath.c_str());
        removeonfinish(nullptr);
        return -1;
    }
    return fd;
}

static void marktemp(int temp, mode_t mode)
{
    if (fchmod(temp, mode) != 0)
        failio("failed to mark temporary file", tempname, errno, "the merged data are in temp.elvo");
    syncfd(temp, "failed to write temporary file", tempname, "the merged data are in temp.elvo");
}

Replacement beginreplace(const char *path, const Original &o, int temp)
{
    Replacement r;
    // The original's write permission still guards it: a file this run may
    // not write is not replaced either.
    int probe = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
        failopen("failed to open original file writing", path);
    close(probe);
    char *real = realpath(path, nullptr);
    if (real) {
        r.target = real;
        std::free(real);
    }
    if (o.st.st_nlink == 1 && !r.target.empty())
        r.fd = createnew(r, o);
    if (r.fd >= 0)
        return r;
    r.inplace = true;
    r.newpath.clear();
    checkunchanged(path, o);
    marktemp(temp, onlycopy);
    r.fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (r.fd < 0)
        failopen("failed to open original file writing", path);
    return r;
}

void endreplace(Replacement &r, const char *path, const Original &o, int temp)
{
    if (r.inplace) {
        syncfd(r.fd, "failed to write original file", path, "the merged data are in temp.elvo");
        if (close(r.fd) != 0)
            failio("failed to write original file", path, errno, "the merged data are in temp.elvo");
        marktemp(temp, 0600);
        return;
    }
    const char *kept = "the original is unchanged; the merged data are in temp.elvo";
    syncfd(r.fd, "failed to write original file", path, kept);
    if (close(r.fd) != 0)
        failio("failed to write original file", path, errno, kept);
    checkunchanged(path, o);
    if (rename(r.newpath.c_str(), r.target.c_str()) != 0)
        failio("failed to replace original file", path, errno, kept);
    removeonfinish(nullptr);
    std::string dir = dirof(r.target);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || fsync(d) != 0)
        failio("failed to sync the original file's directory", dir.c_str(), errno,
               "the original holds the merged data; temp.elvo is kept");
    close(d);
}
