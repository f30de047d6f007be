// The byte sources of a merge: plain files, standard input and gzip, xz and
// zstd streams, and the checks of the operands (see source.h).
#include "source.h"

#include "end.h"
#include "gzip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <lzma.h>
#include <vector>
#include <zlib.h>
#include <zstd.h>

// Compressed bytes are read in pieces of this size.
constexpr size_t compressedsize = 128 << 10;

struct Inflater {
    z_stream z{};
    lzma_stream x = LZMA_STREAM_INIT;
    ZSTD_DStream *zs = nullptr;
    ZSTD_inBuffer zin{};
    bool live = false;    // initialised and not yet ended
    bool between = false; // a member (a frame) has ended; another may follow
    bool done = false;    // an xz input has ended, checked
    std::unique_ptr<unsigned char[]> raw = std::make_unique<unsigned char[]>(compressedsize);
};

void InflaterFree::operator()(Inflater *f) const
{
    if (f->live)
        inflateEnd(&f->z); // only on a source given up early; nothing is left to report
    lzma_end(&f->x);
    ZSTD_freeDStream(f->zs);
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
    if (writtenback && c != Coding::plain && !(c == Coding::gzip && gzname(path)))
        failsay("-a writes a compressed original back only as gzip, into a name that ends in .gz; leave out -a "
                "and redirect standard output to a new file instead",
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
    s.window.reset();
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

// Where in the file the decoder met damage: the compressed bytes it had
// taken when it stopped.
static long long damageat(const Source &s, const z_stream &z)
{
    return s.consumed - static_cast<long long>(z.avail_in) - static_cast<long long>(s.head.len - s.head.pos);
}

[[noreturn]] static void failzlib(const Texts &t, int rc, const z_stream &z, long long at = -1)
{
    if (rc == Z_MEM_ERROR)
        failio(t.what, t.path, ENOMEM, t.afterword);
    char why[200];
    if (rc == Z_DATA_ERROR)
        std::snprintf(why, sizeof why, "damaged gzip data (%s, at byte %lld of the file)",
                      z.msg ? z.msg : "invalid data", at);
    else if (rc == Z_NEED_DICT)
        std::snprintf(why, sizeof why, "damaged gzip data (it asks for a preset dictionary, at byte %lld of the file)",
                      at);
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
            failzlib(t, rc, z, damageat(s, z));
    }
    return n - z.avail_out;
}

[[noreturn]] static void failxz(const Texts &t, lzma_ret rc)
{
    if (rc == LZMA_MEM_ERROR)
        failio(t.what, t.path, ENOMEM, t.afterword);
    const char *why = rc == LZMA_FORMAT_ERROR    ? "damaged xz data (not an xz stream)"
                      : rc == LZMA_DATA_ERROR    ? "damaged xz data (corrupt data)"
                      : rc == LZMA_BUF_ERROR     ? "truncated xz data (the stream ends before its end marker)"
                      : rc == LZMA_OPTIONS_ERROR ? "xz data with options that are not supported"
                                                 : "the xz decoder failed";
    failwhy(t.what, t.path, why, t.afterword);
}

// As inflatesome, for xz streams; streams that follow one another are read
// as one, and the padding between them is allowed.
static size_t unxzsome(Source &s, char *p, size_t n, const Texts &t)
{
    if (!s.inflater) {
        s.inflater.reset(new Inflater);
        lzma_ret rc = lzma_stream_decoder(&s.inflater->x, UINT64_MAX, LZMA_CONCATENATED);
        if (rc != LZMA_OK)
            failxz(t, rc);
    }
    Inflater &f = *s.inflater;
    if (f.done)
        return 0;
    lzma_stream &x = f.x;
    x.next_out = reinterpret_cast<uint8_t *>(p);
    x.avail_out = n;
    while (x.avail_out > 0) {
        lzma_action action = LZMA_RUN;
        if (x.avail_in == 0) {
            if (x.avail_out < n)
                break;
            size_t r = readraw(s, f.raw.get(), compressedsize, t);
            if (r == 0)
                action = LZMA_FINISH;
            x.next_in = f.raw.get();
            x.avail_in = r;
        }
        lzma_ret rc = lzma_code(&x, action);
        if (rc == LZMA_STREAM_END) {
            f.done = true;
            break;
        }
        if (rc != LZMA_OK)
            failxz(t, rc);
    }
    return n - x.avail_out;
}

[[noreturn]] static void failzstd(const Texts &t, size_t rc)
{
    char why[160];
    std::snprintf(why, sizeof why, "damaged zstd data (%s)", ZSTD_getErrorName(rc));
    failwhy(t.what, t.path, why, t.afterword);
}

// As inflatesome, for zstd frames, which may follow one another.
static size_t unzstdsome(Source &s, char *p, size_t n, const Texts &t)
{
    if (!s.inflater) {
        s.inflater.reset(new Inflater);
        s.inflater->zs = ZSTD_createDStream();
        if (!s.inflater->zs)
            failio(t.what, t.path, ENOMEM, t.afterword);
        s.inflater->between = true;
    }
    Inflater &f = *s.inflater;
    ZSTD_outBuffer out{p, n, 0};
    while (out.pos < n) {
        if (f.zin.pos == f.zin.size) {
            if (out.pos > 0)
                break;
            size_t r = readraw(s, f.raw.get(), compressedsize, t);
            if (r == 0) {
                if (!f.between)
                    failwhy(t.what, t.path, "truncated zstd data (the stream ends before the end of its frame)",
                            t.afterword);
                break;
            }
            f.zin = {f.raw.get(), r, 0};
        }
        size_t rc = ZSTD_decompressStream(f.zs, &out, &f.zin);
        if (ZSTD_isError(rc))
            failzstd(t, rc);
        f.between = rc == 0;
    }
    return out.pos;
}

size_t readsource(Source &s, char *p, size_t n, const Texts &t)
{
    if (s.window)
        return readwindow(s, p, n, t);
    if (s.coding == Coding::gzip)
        return inflatesome(s, p, n, t);
    if (s.coding == Coding::xz)
        return unxzsome(s, p, n, t);
    if (s.coding == Coding::zstd)
        return unzstdsome(s, p, n, t);
    return readraw(s, reinterpret_cast<unsigned char *>(p), n, t);
}
