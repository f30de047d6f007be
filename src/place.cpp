// Where data go on disk: temp.elvo, the original of an -a run and its
// replacement. The original's path is resolved once; after that everything
// is done through the descriptor of its directory, without following links,
// so that no later swap of a name can send a write elsewhere.
#include "place.h"

#include "end.h"
#include "fit.h"
#include "io.h"
#include "lines.h"
#include "progress.h"
#include "source.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

const char tempname[] = "temp.elvo";

static const char *const busytemp = "temp.elvo is in use by another run in this directory";

// The new file beside an original: its name and this infix and six characters.
static const char newinfix[] = ".zazovozev-";
static const size_t newtail = 6;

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

// What another user left at temp.elvo is neither read nor written: in a
// shared directory they could read the merged data or slip bytes into them.
static void refuseforeign(const struct stat &st)
{
    if (st.st_uid != geteuid())
        failsay("temp.elvo belongs to another user and is left alone", tempname);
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
            refuseforeign(named);
        int fd = open(tempname, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            failopen(what, tempname);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                failsay(busytemp, tempname);
            failopen(what, tempname);
        }
        // The run that held the lock may have removed or replaced the name
        // meanwhile.
        struct stat held;
        if (fstat(fd, &held) != 0)
            failopen(what, tempname);
        if (lstat(tempname, &named) != 0 || !samefile(held, named)) {
            close(fd);
            continue;
        }
        refuseforeign(held);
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

// The content changed, or another file took the name. For a replacement,
// `attributes` as well: the new file was given the owner, mode and links the
// original had when it was opened, and a change to any of them since would
// be undone by the rename.
static bool changed(const struct stat &was, const struct stat &now, bool attributes)
{
    if (!samefile(was, now) || was.st_size != now.st_size || was.st_mtim.tv_sec != now.st_mtim.tv_sec ||
        was.st_mtim.tv_nsec != now.st_mtim.tv_nsec)
        return true;
    return attributes && (was.st_mode != now.st_mode || was.st_uid != now.st_uid || was.st_gid != now.st_gid ||
                          was.st_nlink != now.st_nlink);
}

// The directory part and the last part of a resolved path.
static std::string dirof(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

static std::string baseof(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// The original under -a: a regular file in a directory held open, opened for
// writing as well when this run may write it, and locked.
static bool openheld(Original &o, const char *path)
{
    const char *what = "failed to open original file for reading";
    struct stat named;
    if (fstatat(o.dir, o.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        failopen(what, path);
    // Nothing but a regular file is opened, not even to look: a FIFO would
    // wait, a device might act on the open.
    if (!S_ISREG(named.st_mode))
        failsay("the original file is not a regular file, so -a cannot replace it", path);
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    o.fd = openat(o.dir, o.name.c_str(), O_RDWR | flags);
    o.writable = o.fd >= 0;
    if (o.fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY))
        o.fd = openat(o.dir, o.name.c_str(), O_RDONLY | flags);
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
    if (fstatat(o.dir, o.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && samefile(named, o.st) &&
        fcntl(o.fd, F_SETFL, 0) == 0 && fstat(o.fd, &o.st) == 0)
        return true;
    close(o.fd);
    return false;
}

// Run as root, -a follows a symbolic link only of root or of the file's
// owner: another user could point one at any capture on the system.
static void refuseforeignlink(const char *path, const struct stat &target)
{
    struct stat link;
    if (geteuid() != 0 || lstat(path, &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid == 0 ||
        link.st_uid == target.st_uid)
        return;
    progressclear();
    std::fprintf(stderr, "the original file is a symbolic link of another user than the file's owner, which -a run "
                         "as root does not follow; nothing was merged\nfile: \"%s\"\ngive the path of the file "
                         "itself, or leave out -a\n",
                 path);
    finish(75);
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
    // The one time the path is resolved: a link is followed to its target,
    // which is replaced; the link stays. The directory found must hold the
    // very file the path led to, or a name was swapped while it was looked up.
    struct stat first, there;
    int led = open(path, O_PATH | O_CLOEXEC);
    if (led < 0 || fstat(led, &first) != 0)
        failopen(what, path);
    close(led);
    refuseforeignlink(path, first);
    char *real = realpath(path, nullptr);
    if (!real)
        failopen(what, path);
    std::string target = real;
    std::free(real);
    o.name = baseof(target);
    o.dir = open(dirof(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (o.dir < 0)
        failopen(what, path);
    if (fstatat(o.dir, o.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !samefile(first, there))
        failsay("the original file was moved or replaced while its name was looked up; nothing was merged", path);
    for (int tries = 0; tries < 100; tries++)
        if (openheld(o, path))
            return o;
    failsay("another run is merging into this original file", path);
}

[[noreturn]] static void failchanged(const char *path, const char *afterword)
{
    progressclear();
    std::fprintf(stderr, "the original file changed while it was merged, so nothing was written back\n");
    std::fprintf(stderr, "file: \"%s\"\n%s\n", path, afterword);
    finish(75);
}

void checkunchanged(const char *path, const Original &o, const char *afterword, bool attributes)
{
    struct stat held, named;
    if (fstat(o.fd, &held) != 0 || fstatat(o.dir, o.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        changed(o.st, held, attributes) || changed(o.st, named, attributes))
        failchanged(path, afterword);
}

static void syncfd(int fd, const char *what, const char *path, const char *afterword)
{
    if (fsync(fd) != 0)
        failio(what, path, errno, afterword);
}

// The refusal of a rename that would not replace the original whole, before
// anything was merged.
[[noreturn]] static void refuserename(const char *why, const char *path)
{
    progressclear();
    std::fprintf(stderr,
                 "%s, so -a would not replace it whole; nothing was merged\nfile: \"%s\"\n"
                 "to merge anyway, add --in-place to rewrite the original where it is (see the manual), or leave "
                 "out -a and redirect standard output to a new file\n",
                 why, path);
    finish(75);
}

static unsigned fileflags(int fd)
{
    unsigned flags = 0;
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags : 0;
}

// What a new file renamed over the original could not be or keep.
static void refuseunreplaceable(const char *path, const Original &o)
{
    if (o.st.st_nlink != 1)
        refuserename("the original file has another name (a hard link), which a new file would not replace", path);
    struct statx stx;
    if (statx(o.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stx) == 0 &&
        (stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        refuserename("the original file is mounted over another file, which cannot be renamed over", path);
    if (fileflags(o.dir) & (FS_APPEND_FL | FS_IMMUTABLE_FL))
        refuserename("the original's directory is append-only or immutable, so no file in it can be renamed over",
                     path);
}

static char names[64 << 10], attr[64 << 10];

// The new file's extended attributes become exactly the original's: what it
// took from its directory (a default ACL) goes, what the original has comes.
static bool copyxattrs(int fd, const Original &o)
{
    ssize_t len = flistxattr(fd, names, sizeof names);
    if (len < 0 && errno != ENOTSUP)
        return false;
    for (const char *name = names; name < names + len; name += std::strlen(name) + 1)
        if (fremovexattr(fd, name) != 0)
            return false;
    len = flistxattr(o.fd, names, sizeof names);
    if (len < 0)
        return errno == ENOTSUP;
    for (const char *name = names; name < names + len; name += std::strlen(name) + 1) {
        ssize_t n = fgetxattr(o.fd, name, attr, sizeof attr);
        if (n < 0 || fsetxattr(fd, name, attr, static_cast<size_t>(n), 0) != 0)
            return false;
    }
    return true;
}

// The names of a file's extended attributes, sorted; false when they cannot
// be listed.
static bool xattrnames(int fd, std::vector<std::string> &list)
{
    ssize_t len = flistxattr(fd, names, sizeof names);
    if (len < 0 && errno != ENOTSUP)
        return false;
    for (const char *name = names; name < names + len; name += std::strlen(name) + 1)
        list.emplace_back(name);
    std::sort(list.begin(), list.end());
    return true;
}

// Whether two files have the same extended attributes, names and values;
// false also when they cannot be read.
static bool samexattrs(int one, int other)
{
    std::vector<std::string> lists[2];
    if (!xattrnames(one, lists[0]) || !xattrnames(other, lists[1]) || lists[0] != lists[1])
        return false;
    for (const std::string &name : lists[0]) {
        std::string value[2];
        int fds[2] = {one, other};
        for (int i = 0; i < 2; i++) {
            ssize_t n = fgetxattr(fds[i], name.c_str(), attr, sizeof attr);
            if (n < 0)
                return false;
            value[i].assign(attr, static_cast<size_t>(n));
        }
        if (value[0] != value[1])
            return false;
    }
    return true;
}

// The file flags a new file can be given; append-only and immutable ones
// are refused before, the rest are not the file's own.
static const unsigned keptflags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;

// Gives the new file the original's owner, group, extended attributes, mode
// and flags; names what could not be given, or returns null.
static const char *takeover(int fd, const Original &o)
{
    const struct stat &st = o.st;
    if (fchown(fd, st.st_uid, st.st_gid) != 0)
        return "the original's owner and group";
    if (!copyxattrs(fd, o))
        return "the original's extended attributes (its ACL or labels)";
    if (fchmod(fd, st.st_mode & 07777) != 0)
        return "the original's permission bits";
    unsigned want = fileflags(o.fd) & keptflags;
    unsigned flags = fileflags(fd) | want;
    if (want != 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
        return "the original's file flags";
    return nullptr;
}

// Whether a name is one of the new files that runs make beside `base`.
static bool isnewname(const char *entry, const std::string &base)
{
    size_t n = std::strlen(entry), tail = base.size() + sizeof newinfix - 1;
    if (n != tail + newtail || base.compare(0, base.size(), entry, base.size()) != 0 ||
        std::memcmp(entry + base.size(), newinfix, sizeof newinfix - 1) != 0)
        return false;
    for (size_t i = tail; i < n; i++)
        if (!std::isalnum(static_cast<unsigned char>(entry[i])))
            return false;
    return true;
}

// A new file that a killed run left: a plain file of this user or of the
// original's owner, with one name, that no run holds locked.
static bool isleftover(int dir, const char *entry, const Original &o)
{
    int fd = openat(dir, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Fd held(fd);
    struct stat st, named;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           (st.st_uid == geteuid() || st.st_uid == o.st.st_uid) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
           fstatat(dir, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 && samefile(st, named);
}

static void removeleftovers(const Original &o, bool verbose)
{
    int fd = openat(o.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        if (fd >= 0)
            close(fd);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (!isnewname(e->d_name, o.name) || !isleftover(o.dir, e->d_name, o) ||
            unlinkat(o.dir, e->d_name, 0) != 0 || !verbose)
            continue;
        putstr(out(), "Removed ");
        putstr(out(), shown(e->d_name, std::strlen(e->d_name)).c_str());
        putstr(out(), ", left beside the original by an interrupted run\n");
    }
    closedir(d);
}

// Neither a rename nor a rewrite can change an append-only or immutable
// original.
static void refuseunwritable(const char *path, const Original &o)
{
    if (!(fileflags(o.fd) & (FS_APPEND_FL | FS_IMMUTABLE_FL)))
        return;
    progressclear();
    std::fprintf(stderr, "the original file is append-only or immutable, so -a can neither replace nor rewrite "
                         "it; nothing was merged\nfile: \"%s\"\nleave out -a and redirect standard output to a "
                         "new file\n",
                 path);
    finish(75);
}

// A rewrite in place needs its record beside the original, so that an
// interruption can be completed from there.
static void refusenorecord(const char *path, const Original &o)
{
    if (faccessat(o.dir, ".", W_OK | X_OK, AT_EACCESS) == 0)
        return;
    char why[512];
    std::snprintf(why, sizeof why,
                  "no record of the rewrite can be made in the original file's directory (%s), which a rewrite in "
                  "place needs so that an interruption can be completed",
                  std::strerror(errno));
    progressclear();
    std::fprintf(stderr, "%s; nothing was merged\nfile: \"%s\"\nleave out -a and redirect standard output to a new "
                         "file\n",
                 why, path);
    finish(75);
}

// A name beside the original that no one can have taken first.
static int createnew(Replacement &r, const char *path, const Original &o)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int tries = 0; tries < 100; tries++) {
        unsigned char random[newtail];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            failio("failed to create the new original file", path, errno, "nothing was merged");
        r.newname = o.name + newinfix;
        for (unsigned char c : random)
            r.newname += chars[c % (sizeof chars - 1)];
        int fd = openat(o.dir, r.newname.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The new file, recorded at once to be removed if the run ends early: a
// signal between its creation and the record would leave it behind.
static int createrecorded(Replacement &r, const char *path, const Original &o)
{
    sigset_t stops, was;
    sigemptyset(&stops);
    for (int sig : {SIGHUP, SIGINT, SIGTERM})
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &was);
    int fd = createnew(r, path, o);
    int err = errno;
    if (fd >= 0)
        removeonfinish(o.dir, r.newname.c_str());
    sigprocmask(SIG_SETMASK, &was, nullptr);
    errno = err;
    return fd;
}

Replacement preparereplace(const char *path, const Original &o, bool inplace, bool appending, bool verbose)
{
    Replacement r;
    r.inplace = inplace;
    refuseunwritable(path, o);
    // An original this run may not write is not replaced either; the run
    // says so once the merged data are safe in temp.elvo.
    if (!o.writable)
        return r;
    if (inplace)
        refusenorecord(path, o);
    else if (!appending)
        refuseunreplaceable(path, o);
    removeleftovers(o, verbose);
    if (inplace || appending)
        return r;
    r.fd = createrecorded(r, path, o);
    if (r.fd < 0) {
        char why[512];
        std::snprintf(why, sizeof why, "a new file cannot be made in the original file's directory (%s)",
                      std::strerror(errno));
        refuserename(why, path);
    }
    // Locked while it is written: a later run leaves it alone till then.
    const char *lost = flock(r.fd, LOCK_EX | LOCK_NB) == 0 ? takeover(r.fd, o) : "a lock on the new file";
    if (lost) {
        unlinkat(o.dir, r.newname.c_str(), 0);
        removeonfinish(-1, nullptr);
        char why[512];
        std::snprintf(why, sizeof why, "the new file cannot be given %s", lost);
        refuserename(why, path);
    }
    return r;
}

void requirewritable(const char *path, const Original &o)
{
    if (!o.writable) {
        errno = EACCES;
        failopen("failed to open original file writing", path);
    }
}

void syncoriginaldir(const char *path, const Original &o, const char *afterword)
{
    if (fsync(o.dir) != 0)
        failio("failed to sync the original file's directory", path, errno, afterword);
}

void endreplace(Replacement &r, const char *path, const Original &o)
{
    const char *kept = "the original is unchanged; the merged data are in temp.elvo";
    syncfd(r.fd, "failed to write original file", path, kept);
    // An ACL or label set on the original during the run would be undone.
    if (!samexattrs(o.fd, r.fd))
        failchanged(path, kept);
    if (close(r.fd) != 0)
        failio("failed to write original file", path, errno, kept);
    r.fd = -1;
    checkunchanged(path, o, kept, true);
    if (renameat(o.dir, r.newname.c_str(), o.dir, o.name.c_str()) != 0)
        failio("failed to replace original file", path, errno,
               "the original is unchanged and the new file was removed; the merged data are in temp.elvo");
    removeonfinish(-1, nullptr);
    syncoriginaldir(path, o, "the original holds the merged data; temp.elvo is kept");
}
