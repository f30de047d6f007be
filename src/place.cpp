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
#include <climits>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

// The working file: its name in the working directory, or the path it was
// made at instead (beside the output), or a text that names the directory
// of an unnamed one.
static std::string worknamed = "temp.elvo";
static std::string workpath = worknamed;
const char *tempname = workpath.c_str();
static bool workunnamed = false;
static std::string pathof(int fd);
// Where the working file goes when the working directory cannot take it:
// the directory of the output, held open, and its path; -1 for standard
// output, whose working data then go to an unnamed file under $TMPDIR.
static int besidedir = -1;
static std::string besidepath;

static int waitlimit = 60;

void setwait(int seconds)
{
    waitlimit = seconds;
}

bool waitfor(bool (*attempt)(int), int fd, const std::string &what)
{
    if (attempt(fd))
        return true;
    const long step = 50; // milliseconds
    for (long waited = 0; waited < waitlimit * 1000L; waited += step) {
        if (waited == 1000) {
            progressclear();
            std::fprintf(stderr, "waiting for %s (at most %d seconds; see --wait)\n", what.c_str(), waitlimit);
        }
        struct timespec nap = {0, step * 1000000};
        nanosleep(&nap, nullptr);
        if (attempt(fd))
            return true;
    }
    return false;
}

static bool lockalone(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

static const char *const busytemp = "temp.elvo is in use by another run in this directory";

// The new file beside an original: its name and this infix and six characters.
static const char newinfix[] = ".zazovozev-";
static const size_t newtail = 6;

// The file a rename replaces: the original under -a, or the file -o names.
// Messages name it and the option by the role, through said().
struct Role {
    const char *noun;   // "original file"
    const char *whose;  // "original", as in "the original's directory"
    const char *option; // "-a"
    const char *opened; // "for reading", as in "failed to open ... for reading"
    const char *kept;   // what is said when it was not replaced
    const char *instead; // what the user may do when it cannot be replaced
};

static const Role originalrole{
    "original file", "original", "-a", "for reading", nullptr /* keptintemp() */,
    "to merge anyway, add --in-place to rewrite the original where it is (see the manual), or leave out -a and "
    "redirect standard output to a new file"};
static const Role outputrole{"output file", "output file", "-o", "for writing", "the output file is unchanged",
                             "write the merged capture to another file, or redirect standard output to it"};
static const Role *role = &originalrole;

// A text with $F for the role's noun, $W for the word before "'s", $O for
// its option and $R for the way it is opened.
static std::string said(const char *text)
{
    std::string t;
    for (const char *p = text; *p; p++) {
        if (p[0] == '$' && (p[1] == 'F' || p[1] == 'W' || p[1] == 'O' || p[1] == 'R')) {
            p++;
            t += *p == 'F' ? role->noun : *p == 'W' ? role->whose : *p == 'O' ? role->option : role->opened;
            continue;
        }
        t += *p;
    }
    return t;
}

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

void setworkname(const char *name)
{
    worknamed = name;
    workpath = worknamed;
    tempname = workpath.c_str();
}

void tempbeside(int dir)
{
    besidedir = dir;
    besidepath = dir >= 0 ? pathof(dir) : "";
}

bool tempunnamed()
{
    return workunnamed;
}

// Whether a failure to make the working file in a directory means that the
// directory cannot take it (so that another place is tried), rather than a
// fault to report.
static bool cannottake(int err)
{
    return err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT;
}

// Why the last directory tried could not take the working file.
static std::string nottaken;

// Creates or takes over the working file in a directory and locks it. When
// the directory cannot take it (not writable, or the file another run's or
// another user's) the result is -1, with the reason in nottaken, unless
// this is the last place to try: then that ends the run, as does any other
// reason not to use it.
static int opentempin(int dir, bool last)
{
    const char *what = "failed to open temporary file for write";
    const char *name = worknamed.c_str();
    for (int tries = 0; tries < 100; tries++) {
        struct stat named;
        if (fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_uid != geteuid()) {
            if (last)
                refuseforeign(named);
            nottaken = "it belongs to another user";
            return -1;
        }
        int fd = openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && !last && cannottake(errno)) {
            nottaken = std::strerror(errno);
            return -1;
        }
        if (fd < 0)
            failopen(what, tempname);
        // With nowhere else to go, another run's temp.elvo is waited for.
        bool locked = last ? waitfor(lockalone, fd, "another run in this directory, which holds temp.elvo")
                           : flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked) {
            int err = errno;
            close(fd);
            if (err != EWOULDBLOCK) {
                errno = err;
                failopen(what, tempname);
            }
            if (last)
                failsay(busytemp, tempname);
            nottaken = "another run is using it";
            return -1;
        }
        // The run that held the lock may have removed or replaced the name
        // meanwhile.
        struct stat held;
        if (fstat(fd, &held) != 0)
            failopen(what, tempname);
        if (fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !samefile(held, named)) {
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
    if (last)
        failsay(busytemp, tempname);
    nottaken = "another run is using it";
    return -1;
}

// Standard output's working data when the working directory cannot take
// them: a file without a name under $TMPDIR, gone with the run.
static int opentempunnamed()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    workpath = "an unnamed file in " + dir;
    tempname = workpath.c_str();
    workunnamed = true;
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        failopen("failed to open temporary file for write", dir.c_str());
    return fd;
}

// Whether a directory held open is the working directory.
static bool isworkdir(int dir)
{
    struct stat a, b;
    return fstat(dir, &a) == 0 && stat(".", &b) == 0 && samefile(a, b);
}

std::string tempshown()
{
    if (workunnamed || tempname[0] == '/')
        return shownpath(tempname);
    char *cwd = getcwd(nullptr, 0);
    std::string dir = cwd ? cwd : ".";
    std::free(cwd);
    return shownpath(((dir == "/" ? "" : dir) + "/" + tempname).c_str());
}

const char *keptintemp()
{
    static std::string kept;
    kept = "the original is unchanged; the merged data are in " + tempshown();
    return kept.c_str();
}

int opentemp()
{
    bool elsewhere = besidedir < 0 || !isworkdir(besidedir);
    int fd = opentempin(AT_FDCWD, !elsewhere);
    if (fd >= 0)
        return fd;
    if (besidedir < 0)
        return opentempunnamed();
    std::string tried = shownpath(tempname) + "\" (" + nottaken + ")";
    workpath = besidepath + "/" + worknamed;
    tempname = workpath.c_str();
    fd = opentempin(besidedir, false);
    if (fd >= 0)
        return fd;
    progressclear();
    std::fprintf(stderr, "%s cannot be used in the working directory, nor beside the file written; nothing was "
                         "changed\nfile: \"%s\nfile: \"%s\" (%s)\n",
                 worknamed.c_str(), tried.c_str(), shownpath(tempname).c_str(), nottaken.c_str());
    finish(75);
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

std::string dirof(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The last part of a resolved path.
static std::string baseof(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// The original under -a: a regular file in a directory held open, opened for
// writing as well when this run may write it, and locked.
static bool openheld(Original &o, const char *path)
{
    std::string what = said("failed to open $F $R");
    struct stat named;
    if (fstatat(o.dir, o.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        failopen(what.c_str(), path);
    // Nothing but a regular file is opened, not even to look: a FIFO would
    // wait, a device might act on the open.
    if (!S_ISREG(named.st_mode))
        failsay(said("the $F is not a regular file, so $O cannot replace it").c_str(), path);
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    o.fd = openat(o.dir, o.name.c_str(), O_RDWR | flags);
    o.writable = o.fd >= 0;
    o.writeerr = o.writable ? 0 : errno;
    if (o.fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY))
        o.fd = openat(o.dir, o.name.c_str(), O_RDONLY | flags);
    if (o.fd < 0 || fstat(o.fd, &o.st) != 0)
        failopen(what.c_str(), path);
    if (!S_ISREG(o.st.st_mode))
        failsay(said("the $F is not a regular file, so $O cannot replace it").c_str(), path);
    // A run that held the lock may have replaced the file meanwhile.
    if (fstatat(o.dir, o.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && samefile(named, o.st) &&
        fcntl(o.fd, F_SETFL, 0) == 0 && fstat(o.fd, &o.st) == 0)
        return true;
    close(o.fd);
    return false;
}

static unsigned fileflags(int fd)
{
    unsigned flags = 0;
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags : 0;
}

static const char locksuffix[] = ".zazovozev-lock";

// The lock file's name beside a file `name` (of inode ino).
static std::string lockname(const std::string &name, unsigned long long ino)
{
    if (name.size() + sizeof locksuffix - 1 <= NAME_MAX)
        return name + locksuffix;
    std::string id = "." + std::to_string(ino);
    return name.substr(0, NAME_MAX - (sizeof locksuffix - 1) - id.size()) + id + locksuffix;
}

// "process N" for the process that holds a lock on the file open as fd, as
// the kernel lists it; empty when it cannot be told.
static std::string holder(int fd)
{
    struct stat st;
    FILE *locks = fstat(fd, &st) == 0 ? std::fopen("/proc/locks", "re") : nullptr;
    if (!locks)
        return "";
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    char line[256];
    std::string found;
    while (found.empty() && std::fgets(line, sizeof line, locks)) {
        char kind[16], id[64];
        long pid;
        if (std::sscanf(line, "%*s %15s %*s %*s %ld %63s", kind, &pid, id) == 3 && std::strcmp(id, want) == 0 &&
            pid > 0 && pid != getpid())
            found = "process " + std::to_string(pid);
    }
    std::fclose(locks);
    return found;
}

[[noreturn]] static void faillock(const std::string &lock, const char *path, const char *why)
{
    progressclear();
    std::string shownlock = shown(lock.data(), lock.size());
    std::fprintf(stderr, "%s\nfile: \"%s\"\nlock: %s beside it %s\n",
                 said("another run is merging into this $F").c_str(), shownpath(path).c_str(), shownlock.c_str(),
                 why);
    finish(75);
}

// What keeps two runs from changing one file at once: a lock on a file
// beside it, of this run's user and mode 0600, which no other user can
// open, so none can hold it. One another user left there is removed and
// made again. The name is removed at the end of the run, before the lock
// goes, so a run that took the lock checks that its name still leads to
// it. -1 when no file can be made beside it: nothing else can then be
// either, and the run cannot change the file where it is.
static int lockwriters(int dir, const std::string &name, unsigned long long ino, const char *path)
{
    // A file made in an append-only directory could never be removed; no
    // change is made in one anyway.
    if (fileflags(dir) & (FS_APPEND_FL | FS_IMMUTABLE_FL))
        return -1;
    std::string lock = lockname(name, ino);
    // This run holds it already (the original was opened before).
    static int held = -1;
    struct stat mine, there;
    if (held >= 0 && fstat(held, &mine) == 0 && fstatat(dir, lock.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        samefile(mine, there))
        return held;
    for (int tries = 0; tries < 100; tries++) {
        struct stat st, named;
        bool there = fstatat(dir, lock.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (there && (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)) {
            if (unlinkat(dir, lock.c_str(), 0) != 0 && errno != ENOENT)
                faillock(lock, path, "is another user's, or not a plain file, and cannot be removed");
            continue;
        }
        int fd = openat(dir, lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0 && !there && (errno == EACCES || errno == EPERM || errno == EROFS))
            return -1;
        if (fd < 0)
            continue;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
            close(fd);
            continue;
        }
        std::string by = lockalone(fd) ? "" : holder(fd);
        std::string what = "another run that is merging into " + shownpath(path) + " (" +
                           (by.empty() ? "it" : by) + " holds " + shown(lock.data(), lock.size()) + " beside it)";
        if (!waitfor(lockalone, fd, what)) {
            by = holder(fd);
            by = by.empty() ? "" : " by " + by;
            close(fd);
            faillock(lock, path, (waitlimit > 0 ? "is held" + by + " still after " + std::to_string(waitlimit) +
                                                      " seconds (--wait)"
                                                : "is held" + by + " (--wait=0)")
                                     .c_str());
        }
        if (fstatat(dir, lock.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !samefile(st, named)) {
            close(fd);
            continue;
        }
        fchmod(fd, 0600);
        // Its own descriptor of the directory: the run closes the original's
        // before it ends.
        unlockonfinish(fcntl(dir, F_DUPFD_CLOEXEC, 3), lock.c_str());
        return held = fd;
    }
    faillock(lock, path, "keeps changing");
}

// Run as root, -a follows a symbolic link only of root or of the file's
// owner: another user could point one at any capture on the system. `named`
// is what the path names, the link itself when it is one.
static void refuseforeignlink(const char *path, const struct stat &named, const struct stat &target)
{
    if (geteuid() != 0 || !S_ISLNK(named.st_mode) || named.st_uid == 0 || named.st_uid == target.st_uid)
        return;
    progressclear();
    std::fprintf(stderr, "%s; nothing was merged\nfile: \"%s\"\n%s\n",
                 said("the $F is a symbolic link of another user than the file's owner, which $O run as root does "
                      "not follow")
                     .c_str(),
                 shownpath(path).c_str(),
                 said(role == &outputrole ? "give the path of the file itself; the inputs are unchanged"
                                          : "give the path of the file itself, or leave out $O")
                     .c_str());
    finish(75);
}

// The path of what a descriptor refers to, as the kernel knows it; empty,
// with errno set, when it cannot be read whole.
static std::string pathof(int fd)
{
    char link[64], target[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target);
    if (n < 0)
        return "";
    if (n == static_cast<ssize_t>(sizeof target) || target[0] != '/') {
        errno = n == static_cast<ssize_t>(sizeof target) ? ENAMETOOLONG : ENOENT;
        return "";
    }
    return std::string(target, static_cast<size_t>(n));
}

// Opens what a path names, a symbolic link itself when it is one, and the
// file it leads to, followed from the link held (relative to the directory
// held), so that the link looked at is the one followed; for another file
// both are the file. Each is -1 on failure.
static void resolve(const char *path, Fd &named, Fd &led)
{
    const char *slash = std::strrchr(path, '/');
    std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, slash);
    Fd d(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0)
        return;
    named.fd = openat(d.fd, slash ? slash + 1 : path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (named.fd < 0 || fstat(named.fd, &st) != 0)
        return;
    if (!S_ISLNK(st.st_mode)) {
        led.fd = dup(named.fd);
        return;
    }
    char to[PATH_MAX + 1];
    ssize_t n = readlinkat(named.fd, "", to, sizeof to - 1);
    if (n <= 0)
        return;
    to[n] = '\0';
    led.fd = openat(d.fd, to, O_PATH | O_CLOEXEC);
}

Original openoriginal(const char *path, bool append)
{
    std::string what = said("failed to open $F $R");
    Original o;
    if (!append) {
        o.fd = openoperand(path);
        if (o.fd < 0 || fstat(o.fd, &o.st) != 0)
            failopen(what.c_str(), path);
        return o;
    }
    // Its own open says what fails from here on; nothing is to be
    // completed before that.
    onfailure(nullptr);
    // The one time the path is resolved: what it names is held, a link
    // itself, and followed from there to its target, which is replaced; the
    // link stays. The directory found must hold the very file the path led
    // to, or a name was swapped while it was looked up.
    struct stat named, first, there;
    Fd link, led;
    resolve(path, link, led);
    if (link.fd < 0 || fstat(link.fd, &named) != 0 || led.fd < 0 || fstat(led.fd, &first) != 0)
        failopen(what.c_str(), path);
    refuseforeignlink(path, named, first);
    std::string target = pathof(led.fd);
    if (target.empty())
        failopen(what.c_str(), path);
    o.name = baseof(target);
    o.dir = open(dirof(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (o.dir < 0)
        failopen(what.c_str(), path);
    if (fstatat(o.dir, o.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !samefile(first, there))
        failsay(said("the $F was moved or replaced while its name was looked up; nothing was merged").c_str(), path);
    o.lock = lockwriters(o.dir, o.name, there.st_ino, path);
    for (int tries = 0; tries < 100; tries++)
        if (openheld(o, path))
            return o;
    failsay(said("another run is merging into this $F").c_str(), path);
}

[[noreturn]] static void failchanged(const char *path, const char *afterword)
{
    progressclear();
    std::fprintf(stderr, "%s\n", said("the $F changed while it was merged, so nothing was written back").c_str());
    std::fprintf(stderr, "file: \"%s\"\n%s\n", shownpath(path).c_str(), afterword);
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
    std::fprintf(stderr, "%s, so %s would not replace it whole; nothing was merged\nfile: \"%s\"\n%s\n",
                 said(why).c_str(), role->option, shownpath(path).c_str(), role->instead);
    finish(75);
}


// What a new file renamed over the original could not be or keep.
static void refuseunreplaceable(const char *path, const Original &o)
{
    if (o.st.st_nlink != 1)
        refuserename("the $F has another name (a hard link), which a new file would not replace", path);
    struct statx stx;
    if (statx(o.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stx) == 0 &&
        (stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        refuserename("the $F is mounted over another file, which cannot be renamed over", path);
    if (fileflags(o.dir) & (FS_APPEND_FL | FS_IMMUTABLE_FL))
        refuserename("the $W's directory is append-only or immutable, so no file in it can be renamed over",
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

// A file that did not exist gets the mode a shell's redirection would give it.
static const char *createdmode(int fd)
{
    mode_t mask = umask(0);
    umask(mask);
    return fchmod(fd, 0666 & ~mask) == 0 ? nullptr : "the permission bits of a new file";
}

// The part of the original's name that its new files begin with: all of it
// but for a name so long that the new file's would pass NAME_MAX.
static std::string newbase(const std::string &name)
{
    return name.substr(0, NAME_MAX - (sizeof newinfix - 1) - newtail);
}

// Whether a name is one of the new files that runs make beside `name`.
static bool isnewname(const char *entry, const std::string &name)
{
    std::string base = newbase(name);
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
        putstr(say(), "Removed ");
        putstr(say(), shown(e->d_name, std::strlen(e->d_name)).c_str());
        putstr(say(), ", left beside the original by an interrupted run\n");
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
    std::fprintf(stderr, "%s\nfile: \"%s\"\n%s\n",
                 said("the $F is append-only or immutable, so $O can neither replace nor rewrite it; nothing was "
                      "merged")
                     .c_str(),
                 shownpath(path).c_str(),
                 said("leave out $O and redirect standard output to a new file").c_str());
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
                 why, shownpath(path).c_str());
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
        r.newname = newbase(o.name) + newinfix;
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
    else if (!appending && o.fd >= 0)
        refuseunreplaceable(path, o);
    removeleftovers(o, verbose);
    if (inplace || appending)
        return r;
    r.fd = createrecorded(r, path, o);
    if (r.fd < 0) {
        char why[512];
        std::snprintf(why, sizeof why, "a new file cannot be made in the $F's directory (%s)",
                      std::strerror(errno));
        refuserename(why, path);
    }
    // Locked while it is written: a later run leaves it alone till then.
    const char *lost = flock(r.fd, LOCK_EX | LOCK_NB) != 0 ? "a lock on the new file"
                       : o.fd >= 0                        ? takeover(r.fd, o)
                                                          : createdmode(r.fd);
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
        errno = o.writeerr;
        failopen(said("failed to open $F writing").c_str(), path);
    }
}

void syncoriginaldir(const char *path, const Original &o, const char *afterword)
{
    if (fsync(o.dir) != 0)
        failio(said("failed to sync the $F's directory").c_str(), path, errno, afterword);
}

// An output file that did not exist at the start is not replaced should
// another have made it meanwhile.
static int renamenew(const Replacement &r, const Original &o)
{
    if (o.fd >= 0)
        return renameat(o.dir, r.newname.c_str(), o.dir, o.name.c_str());
    int done = renameat2(o.dir, r.newname.c_str(), o.dir, o.name.c_str(), RENAME_NOREPLACE);
    if (done != 0 && errno == EINVAL) // a file system that cannot tell
        done = renameat(o.dir, r.newname.c_str(), o.dir, o.name.c_str());
    return done;
}

void endreplace(Replacement &r, const char *path, const Original &o)
{
    const char *kept = role == &originalrole ? keptintemp() : role->kept;
    std::string what = said("failed to write $F");
    syncfd(r.fd, what.c_str(), path, kept);
    // An ACL or label set on the original during the run would be undone.
    if (o.fd >= 0 && !samexattrs(o.fd, r.fd))
        failchanged(path, kept);
    if (close(r.fd) != 0)
        failio(what.c_str(), path, errno, kept);
    r.fd = -1;
    if (o.fd >= 0)
        checkunchanged(path, o, kept, true);
    if (renamenew(r, o) != 0)
        failio(said("failed to replace $F").c_str(), path, errno,
               role == &outputrole ? "the output file is unchanged and the new file was removed"
                                   : (std::string("the new file was removed; ") + keptintemp()).c_str());
    removeonfinish(-1, nullptr);
    syncoriginaldir(path, o,
                    role == &outputrole ? "the output file holds the merged data"
                                        : ("the original holds the merged data; " + tempshown() + " is kept").c_str());
}
// temp.elvo is the run's working file: the merged capture cannot replace it.
static void refuseoutputtemp(const Original &o, const char *path)
{
    struct stat temp, dot, dir;
    bool same = o.fd >= 0 ? lstat(tempname, &temp) == 0 && samefile(temp, o.st)
                          : o.name == tempname && stat(".", &dot) == 0 && fstat(o.dir, &dir) == 0 &&
                                samefile(dot, dir);
    if (same)
        failsay("the output file is the temporary file temp.elvo, which the run works in; name another", path);
}

Original openoutputfile(const char *path)
{
    role = &outputrole;
    struct stat st;
    size_t len = std::strlen(path);
    if ((len > 0 && path[len - 1] == '/') || (stat(path, &st) == 0 && S_ISDIR(st.st_mode)))
        failsay("-o needs the name of a file, not of a directory", path);
    if (lstat(path, &st) == 0 || errno != ENOENT) {
        Original o = openoriginal(path, true);
        refuseoutputtemp(o, path);
        if (!o.writable) {
            errno = o.writeerr;
            failopen("failed to open output file for writing", path);
        }
        return o;
    }
    // A file not there yet is made by the rename, in its directory.
    Original o;
    std::string p = path;
    size_t slash = p.rfind('/');
    o.name = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    if (o.name.empty() || o.name == "." || o.name == "..")
        failsay("-o needs the name of a file, not of a directory", path);
    o.dir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (o.dir < 0)
        failopen("failed to open the output file's directory", path);
    o.writable = true;
    o.st.st_uid = geteuid();
    o.st.st_gid = getegid();
    refuseoutputtemp(o, path);
    return o;
}
