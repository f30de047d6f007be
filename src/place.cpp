// Where the data go on disk: temp.elvo, the original's lock and its
// replacement (see place.h).
#include "place.h"

#include "end.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>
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
        // Another name for the file would receive the merged data too.
        if (held.st_nlink != 1)
            failsay("temp.elvo has another name (a hard link), so it is left alone", tempname);
        if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0)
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

// The mark beside an original that a run rewrites in place: it names the
// temp.elvo holding the merged data until the rewrite is complete.
static const char marksuffix[] = ".zazovozev-inplace";

static std::string inplacemark(const char *path)
{
    char *real = realpath(path, nullptr);
    if (!real)
        return "";
    std::string mark = std::string(real) + marksuffix;
    std::free(real);
    return mark;
}

// An original whose rewrite in place was interrupted may be incomplete: it
// is neither read nor written until the user has seen to it.
static void refuseinterrupted(const char *path)
{
    std::string mark = inplacemark(path);
    int fd = mark.empty() ? -1 : open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    char temp[4096];
    ssize_t n = read(fd, temp, sizeof temp - 1);
    close(fd);
    temp[n > 0 ? n : 0] = '\0';
    std::fprintf(stderr,
                 "the original file may be incomplete: a run that rewrote it in place was interrupted, and the "
                 "merged data are in %s\nfile: \"%s\"\nrestore it from that file (its snapshot count is still the "
                 "old one), then remove %s\n",
                 n > 0 ? temp : "temp.elvo", path, mark.c_str());
    finish(75);
}

Original openoriginal(const char *path, bool append)
{
    const char *what = "failed to open original file for reading";
    Original o;
    refuseinterrupted(path);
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

// Gives the new file the original's owner, group, permission bits and
// extended attributes; false when they cannot all be kept.
static bool takeover(int fd, const Original &o)
{
    const struct stat &st = o.st;
    if (fchown(fd, st.st_uid, st.st_gid) != 0 || fchmod(fd, st.st_mode & 07777) != 0)
        return false;
    static char names[64 << 10], value[64 << 10];
    ssize_t len = flistxattr(o.fd, names, sizeof names);
    if (len < 0)
        return errno == ENOTSUP;
    for (const char *name = names; name < names + len; name += std::strlen(name) + 1) {
        ssize_t n = fgetxattr(o.fd, name, value, sizeof value);
        if (n < 0 || fsetxattr(fd, name, value, static_cast<size_t>(n), 0) != 0)
            return false;
    }
    return true;
}

static void forgetnew(Replacement &r)
{
    removeonfinish(nullptr);
    r.newpath.clear();
}

// The new file beside the target, created so that no one can have put a
// file or a link there first; -1 when a rename cannot be used.
static int createnew(Replacement &r, const Original &o)
{
    // An original mounted over another file cannot be renamed over.
    struct statx stx;
    if (statx(AT_FDCWD, r.target.c_str(), 0, STATX_BASIC_STATS, &stx) != 0 ||
        (stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        return -1;
    r.newpath = r.target + ".zazovozev-XXXXXX";
    int fd = mkostemp(r.newpath.data(), O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENAMETOOLONG)
            return -1;
        failopen("failed to create the new original file", r.newpath.c_str());
    }
    removeonfinish(r.newpath.c_str());
    if (!takeover(fd, o)) {
        close(fd);
        unlink(r.newpath.c_str());
        forgetnew(r);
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

static void syncdir(const std::string &path, const char *afterword)
{
    std::string dir = dirof(path);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || fsync(d) != 0)
        failio("failed to sync the original file's directory", dir.c_str(), errno, afterword);
    close(d);
}

// The mark beside the original, naming where its merged data are, for runs
// from any directory; where the directory cannot be written, temp.elvo's
// own mark is all there is.
static void markoriginal(Replacement &r)
{
    const char *kept = "the merged data are in temp.elvo";
    r.mark = r.target.empty() ? "" : r.target + marksuffix;
    int fd = r.mark.empty() ? -1 : open(r.mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        r.mark.clear();
        return;
    }
    char *cwd = getcwd(nullptr, 0);
    std::string temp = std::string(cwd ? cwd : ".") + "/" + tempname;
    std::free(cwd);
    if (write(fd, temp.data(), temp.size()) != static_cast<ssize_t>(temp.size()) || fsync(fd) != 0 || close(fd) != 0)
        failio("failed to write the in-place mark", r.mark.c_str(), errno, kept);
    syncdir(r.mark, kept);
}

Replacement beginreplace(const char *path, const Original &o, int temp, long long size)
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
    checkunchanged(path, o);
    r.fd = open(path, O_WRONLY | O_CLOEXEC);
    if (r.fd < 0)
        failopen("failed to open original file writing", path);
    // Room for the whole merged capture is taken before a byte of the
    // original changes, so that a full disk leaves it whole.
    if (size > 0 && fallocate(r.fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP)
        failio("failed to write original file", path, errno, "the original is unchanged; the merged data are in temp.elvo");
    marktemp(temp, onlycopy);
    markoriginal(r);
    return r;
}

void endreplace(Replacement &r, const char *path, const Original &o, int temp, long long written)
{
    if (r.inplace) {
        const char *kept = "the original is incomplete; the merged data are in temp.elvo";
        if (ftruncate(r.fd, written) != 0)
            failio("failed to write original file", path, errno, kept);
        syncfd(r.fd, "failed to write original file", path, kept);
        if (close(r.fd) != 0)
            failio("failed to write original file", path, errno, kept);
        if (!r.mark.empty()) {
            if (unlink(r.mark.c_str()) != 0)
                failio("failed to remove the in-place mark", r.mark.c_str(), errno, "the original is complete");
            syncdir(r.mark, "the original is complete");
        }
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
    forgetnew(r);
    syncdir(r.target, "the original holds the merged data; temp.elvo is kept");
}
