// The byte sources of a merge: plain files, standard input and gzip streams,
// and the checks of the operands (see source.h).
#include "source.h"

#include "end.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

// Compressed bytes are read in pieces of this size.
constexpr size_t compressedsize = 128 << 10;

struct Inflater {
    z_stream z{};
    bool live = false;    // initialised and not yet ended
    bool between = false; // a member has ended; another may follow
    std::unique_ptr<unsigned char[]> raw = std::make_unique<unsigned char[]>(compressedsize);
};

void InflaterFree::operator()(Inflater *f) const
{
    if (f->live)
        inflateEnd(&f->z); // only on a source given up early; nothing is left to report
    delete f;
}

Fd::~Fd()
{
    if (fd >= 0)
        close(fd);
}

Source::~Source()
{
    if (owned && fd >= 0)
        close(fd);
}

// What standard input began with, read once whoever asks first.
static Head stdinhead;

// The operands that checkoperands found to be regular files.
static std::vector<const char *> checkedregular;
static bool onlyregular = false;

void regularinputsonly()
{
    onlyregular = true;
}

// An open that never waits: not for a named pipe's writer, nor on a device.
static int openquick(const char *path)
{
    return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool isstdin(const char *path)
{
    return path[0] == '-' && path[1] == '\0';
}

static void readhead(int fd, Head &h)
{
    h.read = true;
    while (h.len < sizeof h.bytes) {
        ssize_t r = read(fd, h.bytes + h.len, sizeof h.bytes - h.len);
        if (r > 0) {
            h.len += static_cast<size_t>(r);
        } else if (r == 0) {
            h.eof = true;
            return;
        } else if (errno != EINTR) {
            h.err = errno;
            return;
        }
    }
}

static Coding coding(const Head &h)
{
    static const unsigned char gzip[] = {0x1f, 0x8b};
    static const unsigned char xz[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
    static const unsigned char zstd[] = {0x28, 0xb5, 0x2f, 0xfd};
    auto starts = [&h](const unsigned char *magic, size_t n) {
        return h.len >= n && std::memcmp(h.bytes, magic, n) == 0;
    };
    if (starts(gzip, sizeof gzip))
        return Coding::gzip;
    if (starts(xz, sizeof xz))
        return Coding::xz;
    if (starts(zstd, sizeof zstd))
        return Coding::zstd;
    return Coding::plain;
}

static void refusecoding(Coding c, const char *path, bool writtenback)
{
    if (c == Coding::xz)
        failsay("the input is compressed with xz, which is not read here; decompress it first", path);
    if (c == Coding::zstd)
        failsay("the input is compressed with zstd, which is not read here; decompress it first", path);
    if (c == Coding::gzip && writtenback)
        failsay("-a cannot write into a compressed original, as compressed files are not written here; "
                "leave out -a and redirect standard output to a new file instead",
                path);
}

// The coding of a source whose head has been read.
static void tellcoding(Source &s, const char *path, bool writtenback)
{
    s.consumed = static_cast<long long>(s.head.len);
    s.coding = coding(s.head);
    refusecoding(s.coding, path, writtenback);
}

void checkoperands(char *const *paths, int n, bool append)
{
    bool seen = false;
    for (int i = 0; i < n; i++) {
        if (!isstdin(paths[i]))
            continue;
        if (i == 0 && append)
            failsay("-a cannot write into standard input; leave out -a and redirect standard output instead",
                    paths[i]);
        if (seen)
            failsay("standard input can be read only once, but \"-\" is given more than once", paths[i]);
        seen = true;
    }
    for (int i = 0; i < n; i++) {
        Head h;
        if (isstdin(paths[i])) {
            if (!stdinhead.read)
                readhead(0, stdinhead);
            h = stdinhead;
        } else {
            // A missing or unreadable input fails the run before anything is
            // written. Only regular files are opened: opening a named pipe
            // would wait for a writer, and reading it would take its data.
            // The original under -a is opened and checked as such next.
            const char *what = i == 0 ? "failed to open original file for reading"
                                      : "failed to open extra data file for reading";
            bool own = i == 0 && append;
            // The open does not wait, should the name be a pipe by now.
            struct stat st;
            if (stat(paths[i], &st) != 0) {
                if (own)
                    continue;
                failopen(what, paths[i]);
            }
            if (S_ISDIR(st.st_mode) && !own) {
                errno = EISDIR;
                failopen(what, paths[i]);
            }
            if (!S_ISREG(st.st_mode))
                continue;
            Fd f(openquick(paths[i]));
            if (f.fd < 0 && !own)
                failopen(what, paths[i]);
            if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
                continue; // the merge's own open reports a failure
            checkedregular.push_back(paths[i]);
            readhead(f.fd, h);
        }
        refusecoding(coding(h), paths[i], append && i == 0);
    }
}

void refusestdoutinput(char *const *paths, int n)
{
    struct stat out, st;
    if (fstat(1, &out) != 0 || !S_ISREG(out.st_mode))
        return;
    for (int i = 0; i < n; i++) {
        bool known = isstdin(paths[i]) ? fstat(0, &st) == 0 : stat(paths[i], &st) == 0;
        if (!known || st.st_dev != out.st_dev || st.st_ino != out.st_ino)
            continue;
        std::fprintf(stderr,
                     "zazovozev: standard output is an input file, which would be read while it is written; "
                     "nothing was merged\nfile: \"%s\"\nto write the merged capture over an input, name it "
                     "with -o instead of redirecting standard output\n",
                     shownpath(paths[i]).c_str());
        finish(75);
    }
}

bool readabletwice(const char *path)
{
    struct stat st;
    if (isstdin(path))
        return false;
    if (stat(path, &st) != 0)
        return true; // the merge's own open reports it
    return !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISSOCK(st.st_mode);
}

int openoperand(const char *path)
{
    bool regular = std::find_if(checkedregular.begin(), checkedregular.end(), [path](const char *p) {
                       return std::strcmp(p, path) == 0;
                   }) != checkedregular.end();
    if (!regular && !onlyregular)
        return open(path, O_RDONLY | O_CLOEXEC); // a pipe given on purpose waits for its writer
    int fd = openquick(path);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        failsay("the input is no longer a regular file, as it was when the run looked at it; nothing was merged",
                path);
    }
    return fd;
}

void opensource(Source &s, const char *path, const char *what, bool writtenback)
{
    if (!isstdin(path)) {
        int fd = openoperand(path);
        if (fd < 0)
            failopen(what, path);
        adoptsource(s, fd, path, writtenback);
        s.owned = true;
        return;
    }
    s.fd = 0;
    s.owned = false;
    if (!stdinhead.read)
        readhead(0, stdinhead);
    s.head = stdinhead;
    tellcoding(s, path, writtenback);
}

void adoptsource(Source &s, int fd, const char *path, bool writtenback)
{
    s.fd = fd;
    s.owned = false;
    readhead(s.fd, s.head);
    tellcoding(s, path, writtenback);
}

void closesource(Source &s)
{
    s.inflater.reset();
    if (s.owned && s.fd >= 0)
        close(s.fd);
    s.fd = -1;
    s.owned = false;
}

// Bytes as they are in the file: the head first, then what follows it.
static size_t readraw(Source &s, unsigned char *p, size_t n, const Texts &t)
{
    Head &h = s.head;
    if (h.pos < h.len) {
        size_t k = std::min(n, h.len - h.pos);
        std::memcpy(p, h.bytes + h.pos, k);
        h.pos += k;
        return k;
    }
    if (h.err)
        failio(t.what, t.path, h.err, t.afterword);
    if (h.eof)
        return 0;
    for (;;) {
        ssize_t r = read(s.fd, p, n);
        if (r >= 0) {
            s.consumed += r;
            return static_cast<size_t>(r);
        }
        if (errno != EINTR)
            failio(t.what, t.path, errno, t.afterword);
    }
}

[[noreturn]] static void failzlib(const Texts &t, int rc, const z_stream &z)
{
    if (rc == Z_MEM_ERROR)
        failio(t.what, t.path, ENOMEM, t.afterword);
    char why[160];
    if (rc == Z_DATA_ERROR)
        std::snprintf(why, sizeof why, "damaged gzip data (%s)", z.msg ? z.msg : "invalid data");
    else if (rc == Z_NEED_DICT)
        std::snprintf(why, sizeof why, "damaged gzip data (it asks for a preset dictionary)");
    else
        std::snprintf(why, sizeof why, "the gzip decoder failed (%s, code %d)", z.msg ? z.msg : "no reason given", rc);
    failwhy(t.what, t.path, why, t.afterword);
}

static Inflater &inflater(Source &s, const Texts &t)
{
    if (!s.inflater) {
        s.inflater.reset(new Inflater);
        // 16 + the largest window: gzip members only, with their header and trailer checked.
        int rc = inflateInit2(&s.inflater->z, 16 + MAX_WBITS);
        if (rc != Z_OK)
            failzlib(t, rc, s.inflater->z);
        s.inflater->live = true;
    }
    return *s.inflater;
}

// Inflates until p is full, the input ends, or what one read of the file
// brought is used up, so that a pipe's data are handed on as they come, as
// a plain read would. Members that follow one another are read as one
// stream; anything else after a member is damage.
static size_t inflatesome(Source &s, char *p, size_t n, const Texts &t)
{
    Inflater &f = inflater(s, t);
    if (!f.live)
        return 0;
    z_stream &z = f.z;
    z.next_out = reinterpret_cast<Bytef *>(p);
    z.avail_out = static_cast<uInt>(n);
    while (z.avail_out > 0) {
        if (z.avail_in == 0) {
            if (z.avail_out < n)
                break;
            size_t r = readraw(s, f.raw.get(), compressedsize, t);
            if (r == 0) {
                if (!f.between)
                    failwhy(t.what, t.path, "truncated gzip data (the stream ends before its end marker)",
                            t.afterword);
                f.live = false;
                int rc = inflateEnd(&z);
                if (rc != Z_OK)
                    failzlib(t, rc, z);
                break;
            }
            z.next_in = f.raw.get();
            z.avail_in = static_cast<uInt>(r);
        }
        if (f.between) {
            int rc = inflateReset(&z);
            if (rc != Z_OK)
                failzlib(t, rc, z);
            f.between = false;
        }
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END)
            f.between = true;
        else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_in == 0))
            failzlib(t, rc, z);
    }
    return n - z.avail_out;
}

size_t readsource(Source &s, char *p, size_t n, const Texts &t)
{
    if (s.coding == Coding::gzip)
        return inflatesome(s, p, n, t);
    return readraw(s, reinterpret_cast<unsigned char *>(p), n, t);
}
