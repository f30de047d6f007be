// Captures kept compressed, as a series of gzip members (see gzip.h).
#include "gzip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#ifdef ZAZOVOZEV_LIBDEFLATE
#include <libdeflate.h>
#endif

// Text per data member.
constexpr size_t blocksize = 64 << 10;
// Compressed members are gathered and written in pieces of about this size.
constexpr size_t piecesize = 1 << 20;
// A member's header: the fixed part, the extra field's length, the subfield's
// id and length, then its payload: the member's size and its kind.
constexpr size_t fixedhead = 16;
constexpr size_t datapayload = 8;
constexpr size_t endpayload = 8 + 5 * 8;
constexpr size_t endmembersize = fixedhead + endpayload + 2 + 8;
// The count member's extra field and line take this many bytes together.
constexpr size_t countroom = 64;

enum : unsigned char { datakind = 'd', countkind = 'c', endkind = 'e' };

struct Deflating {
    std::unique_ptr<char[]> block = std::make_unique<char[]>(blocksize);
    size_t n = 0;
    std::unique_ptr<unsigned char[]> piece = std::make_unique<unsigned char[]>(piecesize + 2 * blocksize);
    size_t len = 0;
    Gzend end;
    long long at = 0; // where the next member goes
    // The last text written, to find a ZZZZ line that starts in one member
    // and goes on in the next: its last bytes, and the member they are in.
    char tail[8] = {'\n'};
    size_t taillen = 1;
    long long tailat = -1;
    size_t tailn = 0;
#ifdef ZAZOVOZEV_LIBDEFLATE
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    ~Deflating() { libdeflate_free_compressor(c); }
#else
    z_stream z{};
    bool live = false;
    ~Deflating()
    {
        if (live)
            deflateEnd(&z);
    }
#endif
};

bool gzname(const char *path)
{
    size_t n = std::strlen(path);
    return n >= 3 && std::memcmp(path + n - 3, ".gz", 3) == 0;
}

static void put16(unsigned char *p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

static void put32(unsigned char *p, unsigned long v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

static void put64(unsigned char *p, long long v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(static_cast<unsigned long long>(v) >> (8 * i));
}

static long long get64(const unsigned char *p)
{
    unsigned long long v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return static_cast<long long>(v);
}

// A member's header with a payload of `payload` bytes, of which the kind is
// set and the size left for later.
static size_t puthead(unsigned char *p, size_t payload, unsigned char kind)
{
    static const unsigned char fixed[] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 3};
    std::memcpy(p, fixed, sizeof fixed);
    put16(p + 10, static_cast<unsigned>(4 + payload));
    p[12] = 'Z';
    p[13] = 'v';
    put16(p + 14, static_cast<unsigned>(payload));
    std::memset(p + fixedhead, 0, payload);
    p[fixedhead + 4] = kind;
    return fixedhead + payload;
}

static unsigned long crcof(const char *p, size_t n)
{
#ifdef ZAZOVOZEV_LIBDEFLATE
    return libdeflate_crc32(0, p, n);
#else
    return crc32(0, reinterpret_cast<const Bytef *>(p), static_cast<uInt>(n));
#endif
}

// Raw deflate of n bytes into out, which has room for any outcome.
static size_t squeeze(Deflating &d, const char *p, size_t n, unsigned char *out, size_t room)
{
#ifdef ZAZOVOZEV_LIBDEFLATE
    return libdeflate_deflate_compress(d.c, p, n, out, room);
#else
    if (!d.live) {
        if (deflateInit2(&d.z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return 0;
        d.live = true;
    } else if (deflateReset(&d.z) != Z_OK) {
        return 0;
    }
    d.z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(p));
    d.z.avail_in = static_cast<uInt>(n);
    d.z.next_out = out;
    d.z.avail_out = static_cast<uInt>(room);
    if (deflate(&d.z, Z_FINISH) != Z_STREAM_END)
        return 0;
    return room - d.z.avail_out;
#endif
}

static bool writepieces(int fd, Deflating &d)
{
    const unsigned char *p = d.piece.get();
    size_t n = d.len;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    d.len = 0;
    return true;
}

// Whether a ZZZZ line starts at s, which has n bytes after it.
static bool zzzzat(const char *s, size_t n)
{
    return n >= 6 && std::memcmp(s, "ZZZZ,T", 6) == 0;
}

// The last ZZZZ line that starts in the block, or in the last bytes of the
// one before and goes on in it.
static void findlast(Deflating &d)
{
    const char *b = d.block.get();
    for (size_t end = d.n; end > 0;) {
        const void *nl = memrchr(b, '\n', end);
        size_t i = nl ? static_cast<size_t>(static_cast<const char *>(nl) - b) + 1 : 0;
        if ((nl || d.tail[d.taillen - 1] == '\n') && zzzzat(b + i, d.n - i)) {
            d.end.lastat = d.at;
            d.end.lastskip = static_cast<long long>(i);
            return;
        }
        if (!nl)
            break;
        end = i - 1;
    }
    // Lines across the boundary: joined from the tail and the block's start.
    char joined[16];
    size_t k = std::min<size_t>(d.n, 7);
    std::memcpy(joined, d.tail, d.taillen);
    std::memcpy(joined + d.taillen, b, k);
    for (size_t i = d.taillen; i-- > 1;)
        if (joined[i - 1] == '\n' && zzzzat(joined + i, d.taillen + k - i) && d.tailat >= 0) {
            d.end.lastat = d.tailat;
            d.end.lastskip = static_cast<long long>(d.tailn - (d.taillen - i));
            return;
        }
}

static void keeptail(Deflating &d)
{
    const char *b = d.block.get();
    if (d.n >= 7) {
        std::memcpy(d.tail, b + d.n - 7, 7);
        d.taillen = 7;
    } else {
        // Too short to hold a whole start of a line on its own: seldom, and
        // only before a count member; the line start is then not looked for.
        std::memcpy(d.tail, b, d.n);
        d.taillen = std::max<size_t>(d.n, 1);
        if (d.n == 0)
            d.tail[0] = '\n';
    }
    d.tailat = d.at;
    d.tailn = d.n;
}

// The block of text as a data member.
static bool emitblock(int fd, Deflating &d)
{
    if (d.n == 0)
        return true;
    findlast(d);
    unsigned char *m = d.piece.get() + d.len;
    size_t head = puthead(m, datapayload, datakind);
    size_t body = squeeze(d, d.block.get(), d.n, m + head, 2 * blocksize - head - 8);
    if (body == 0) {
        errno = ENOMEM;
        return false;
    }
    unsigned char *trailer = m + head + body;
    put32(trailer, crcof(d.block.get(), d.n));
    put32(trailer + 4, static_cast<unsigned long>(d.n));
    size_t size = head + body + 8;
    put32(m + fixedhead, static_cast<unsigned long>(size));
    keeptail(d);
    d.len += size;
    d.at += static_cast<long long>(size);
    d.end.plain += static_cast<long long>(d.n);
    d.n = 0;
    return d.len < piecesize || writepieces(fd, d);
}

void startdeflate(Output &o, const Gzend &before)
{
    flush(o);
    o.nocopy = true; // every byte must pass through here
    auto *d = new Deflating;
    d->end = before;
    d->at = before.size;
    o.deflating = d;
}

bool deflatewrite(Output &o, const char *p, size_t n)
{
    Deflating &d = *o.deflating;
    while (n > 0) {
        size_t k = std::min(n, blocksize - d.n);
        std::memcpy(d.block.get() + d.n, p, k);
        d.n += k;
        p += k;
        n -= k;
        o.written += static_cast<long long>(k);
        if (d.n == blocksize && !emitblock(o.fd, d))
            return false;
    }
    return true;
}

std::string countmember(const char *line, size_t n)
{
    unsigned char m[countmembersize];
    size_t pad = countroom - n;
    size_t head = puthead(m, datapayload + pad, countkind);
    put32(m + fixedhead, countmembersize);
    unsigned char *s = m + head;
    s[0] = 1; // the last block, stored
    put16(s + 1, static_cast<unsigned>(n));
    put16(s + 3, static_cast<unsigned>(~n & 0xffff));
    std::memcpy(s + 5, line, n);
    put32(s + 5 + n, crcof(line, n));
    put32(s + 9 + n, static_cast<unsigned long>(n));
    return std::string(reinterpret_cast<char *>(m), countmembersize);
}

void putcount(Output &o, const char *p, size_t n)
{
    if (!o.deflating || n > countroom - 8) {
        put(o, p, n);
        return;
    }
    flush(o);
    Deflating &d = *o.deflating;
    if (!emitblock(o.fd, d))
        failwrite(o);
    if (d.end.countat < 0)
        d.end.countat = d.at;
    std::string m = countmember(p, n);
    std::memcpy(d.piece.get() + d.len, m.data(), m.size());
    d.len += m.size();
    d.at += static_cast<long long>(m.size());
    d.end.plain += static_cast<long long>(n);
    o.written += static_cast<long long>(n);
    std::memcpy(d.block.get(), p, n);
    d.n = n;
    keeptail(d);
    d.tailat = -1; // no ZZZZ line starts in a count member
    d.n = 0;
}

Gzend enddeflate(Output &o)
{
    flush(o);
    Deflating &d = *o.deflating;
    if (!emitblock(o.fd, d))
        failwrite(o);
    d.end.size = d.at;
    unsigned char *m = d.piece.get() + d.len;
    size_t head = puthead(m, endpayload, endkind);
    put32(m + fixedhead, endmembersize);
    unsigned char *f = m + fixedhead + 8;
    put64(f, d.end.countat);
    put64(f + 8, d.end.lastat);
    put64(f + 16, d.end.lastskip);
    put64(f + 24, d.end.plain);
    put64(f + 32, d.end.size);
    unsigned char *body = m + head;
    body[0] = 3; // an empty last block
    body[1] = 0;
    std::memset(body + 2, 0, 8);
    d.len += endmembersize;
    if (!writepieces(o.fd, d))
        failwrite(o);
    Gzend e = d.end;
    delete o.deflating;
    o.deflating = nullptr;
    return e;
}

long long findcountmember(int fd, long long base, long long limit)
{
    for (long long p = 0; p + static_cast<long long>(countmembersize) <= limit;) {
        unsigned char h[fixedhead + 5];
        if (pread(fd, h, sizeof h, base + p) != static_cast<ssize_t>(sizeof h) || h[0] != 0x1f || h[1] != 0x8b ||
            h[3] != 4 || h[12] != 'Z' || h[13] != 'v')
            return -1;
        if (h[fixedhead + 4] == countkind)
            return p;
        unsigned long size = 0;
        for (int i = 3; i >= 0; i--)
            size = size << 8 | h[fixedhead + i];
        if (size < fixedhead + datapayload + 8)
            return -1;
        p += static_cast<long long>(size);
    }
    return -1;
}

size_t peek(int fd, char *p, size_t n)
{
    unsigned char raw[4096];
    ssize_t got = pread(fd, raw, sizeof raw, 0);
    if (got < 2 || raw[0] != 0x1f || raw[1] != 0x8b) {
        ssize_t k = pread(fd, p, n, 0);
        return k < 0 ? 0 : static_cast<size_t>(k);
    }
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return 0;
    z.next_in = raw;
    z.avail_in = static_cast<uInt>(got);
    z.next_out = reinterpret_cast<Bytef *>(p);
    z.avail_out = static_cast<uInt>(n);
    long long at = got;
    // Members that end before n bytes (a count member, say) are followed.
    while (z.avail_out > 0) {
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END && inflateReset(&z) == Z_OK)
            continue;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            break;
        if (z.avail_in > 0)
            continue;
        got = pread(fd, raw, sizeof raw, at);
        if (got <= 0)
            break;
        at += got;
        z.next_in = raw;
        z.avail_in = static_cast<uInt>(got);
    }
    size_t k = n - z.avail_out;
    inflateEnd(&z);
    return k;
}

void forgetdeflate(Output &o)
{
    delete o.deflating;
    o.deflating = nullptr;
    o.len = 0;
}

bool readgzend(int fd, long long size, Gzend &e)
{
    unsigned char m[endmembersize];
    if (size < static_cast<long long>(endmembersize) ||
        pread(fd, m, endmembersize, size - static_cast<long long>(endmembersize)) !=
            static_cast<ssize_t>(endmembersize))
        return false;
    unsigned char want[endmembersize];
    puthead(want, endpayload, endkind);
    put32(want + fixedhead, endmembersize);
    if (std::memcmp(m, want, fixedhead + 8) != 0)
        return false;
    static const unsigned char emptyend[10] = {3, 0};
    if (std::memcmp(m + fixedhead + endpayload, emptyend, sizeof emptyend) != 0)
        return false;
    const unsigned char *f = m + fixedhead + 8;
    e.countat = get64(f);
    e.lastat = get64(f + 8);
    e.lastskip = get64(f + 16);
    e.plain = get64(f + 24);
    e.size = get64(f + 32);
    return e.size == size - static_cast<long long>(endmembersize) && e.lastat >= 0 && e.lastat < e.size &&
           e.countat < e.size && e.lastskip >= 0 && e.lastskip < static_cast<long long>(blocksize) && e.plain >= 0;
}

// A window of a compressed archive (see planwindow): the text of two ranges
// of it, each from a member and a place in its text to another.
struct Place {
    long long at = 0; // the member
    size_t pos = 0;   // in its text
};

struct Window {
    int fd = -1;
    long long end = 0; // where the end member starts
    Place from[3], to[3];
    int ranges = 0, range = 0;
    long long at = 0;   // the member whose text is in text, when loaded
    long long next = 0; // the member after it
    size_t pos = 0, lim = 0;
    bool loaded = false;
    std::unique_ptr<unsigned char[]> raw = std::make_unique<unsigned char[]>(4 * blocksize);
    std::unique_ptr<char[]> text = std::make_unique<char[]>(blocksize);
};

void WindowFree::operator()(Window *w) const
{
    delete w;
}

// The member at `at`, decoded whole into w.text; its size, or 0 when it is
// not one this tool writes or does not decode.
static long long decodemember(Window &w, long long at, size_t &len)
{
    unsigned char h[fixedhead + 5];
    if (at >= w.end || pread(w.fd, h, sizeof h, at) != static_cast<ssize_t>(sizeof h) || h[0] != 0x1f ||
        h[1] != 0x8b || h[3] != 4 || h[12] != 'Z' || h[13] != 'v')
        return 0;
    unsigned long size = 0;
    for (int i = 3; i >= 0; i--)
        size = size << 8 | h[fixedhead + i];
    if (size < fixedhead + 10 || size > 4 * blocksize ||
        pread(w.fd, w.raw.get(), size, at) != static_cast<ssize_t>(size))
        return 0;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return 0;
    z.next_in = w.raw.get();
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef *>(w.text.get());
    z.avail_out = static_cast<uInt>(blocksize);
    int rc = inflate(&z, Z_FINISH);
    len = blocksize - z.avail_out;
    bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? static_cast<long long>(size) : 0;
}

// The first ZZZZ line that starts within the text of a member (after a
// newline in it) and has a time: where, and the time.
static bool firstzzzz(const char *b, size_t n, size_t &pos, Snaptime &t)
{
    for (const char *p = b; (p = static_cast<const char *>(std::memchr(p, '\n', b + n - p)));) {
        p++;
        size_t k = static_cast<size_t>(b + n - p);
        const char *e = static_cast<const char *>(std::memchr(p, '\n', k));
        if (zzzzat(p, k) && e && snapshottime(p, static_cast<size_t>(e - p) + 1, t)) {
            pos = static_cast<size_t>(p - b);
            return true;
        }
    }
    return false;
}

// From the first member at or after the one at `at` (a member start) on, the
// first whose text holds a timed ZZZZ line; false at the end.
static bool nextzzzz(Window &w, long long at, long long stop, Place &p, Snaptime &t)
{
    while (at < stop) {
        size_t len = 0;
        long long size = decodemember(w, at, len);
        if (size == 0)
            return false;
        if (firstzzzz(w.text.get(), len, p.pos, t)) {
            p.at = at;
            return true;
        }
        at += size;
    }
    return false;
}

// The first member that starts at or after byte `from`, found by its header
// and checked by the one its size leads to.
static long long memberafter(Window &w, long long from)
{
    const size_t chunk = blocksize;
    for (long long base = from; base < w.end; base += static_cast<long long>(chunk) - 16) {
        ssize_t got = pread(w.fd, w.raw.get(), chunk, base);
        if (got < 16)
            return w.end;
        const unsigned char *b = w.raw.get();
        for (ssize_t i = 0; i + 16 <= got; i++) {
            if (b[i] != 0x1f || b[i + 1] != 0x8b || b[i + 2] != 8 || b[i + 3] != 4 || b[i + 12] != 'Z' ||
                b[i + 13] != 'v')
                continue;
            long long at = base + i;
            unsigned char h[fixedhead + 5];
            if (pread(w.fd, h, sizeof h, at) != static_cast<ssize_t>(sizeof h))
                return w.end;
            unsigned long size = 0;
            for (int k = 3; k >= 0; k--)
                size = size << 8 | h[fixedhead + k];
            long long next = at + static_cast<long long>(size);
            unsigned char n[14];
            if (next == w.end)
                return at;
            if (next < w.end && pread(w.fd, n, sizeof n, next) == static_cast<ssize_t>(sizeof n) && n[0] == 0x1f &&
                n[1] == 0x8b && n[3] == 4 && n[12] == 'Z' && n[13] == 'v')
                return at;
        }
    }
    return w.end;
}

// Bisection over the members from lo to hi: the last whose first timed
// ZZZZ line is before `t` (after, with `later`), and that line; lo's must
// be.
static Place bisect(Window &w, Place lo, long long hi, const Snaptime &t, bool later)
{
    long long lower = lo.at;
    while (hi - lower > 1) {
        long long mid = lower + (hi - lower) / 2, c = memberafter(w, mid);
        Place p;
        Snaptime s;
        // No member, or no ZZZZ line, starts in [mid, hi).
        if (c >= hi || !nextzzzz(w, c, hi, p, s)) {
            hi = mid;
            continue;
        }
        int cmp = comparetimes(s, t);
        if (later ? cmp <= 0 : cmp < 0) {
            lo = p;
            lower = p.at;
        } else {
            hi = c;
        }
    }
    return lo;
}

// A window over s when it is a compressed archive this tool wrote, whose
// end member e is; null otherwise.
static std::unique_ptr<Window, WindowFree> openwindow(const Source &s, Gzend &e)
{
    struct stat st;
    if (s.coding != Coding::gzip || fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode) || !readgzend(s.fd, st.st_size, e))
        return nullptr;
    auto w = std::unique_ptr<Window, WindowFree>(new Window);
    w->fd = s.fd;
    w->end = e.size;
    return w;
}

// Where the timed ZZZZ line at p ends in its member's text; 0 when it is
// not one, or goes on into the next member.
static size_t zzzzlineend(Window &w, const Place &p)
{
    size_t len = 0;
    if (decodemember(w, p.at, len) == 0 || p.pos >= len)
        return 0;
    const char *line = w.text.get() + p.pos;
    const char *eol = static_cast<const char *>(std::memchr(line, '\n', len - p.pos));
    Snaptime t;
    if (!eol || !zzzzat(line, len - p.pos) || !snapshottime(line, static_cast<size_t>(eol - line) + 1, t))
        return 0;
    return static_cast<size_t>(eol - line) + 1 + p.pos;
}

bool planwindow(Source &s, bool since, const Snaptime &from, bool until, const Snaptime &to)
{
    Gzend e;
    auto w = openwindow(s, e);
    if (!w)
        return false;
    // The header: the members up to its first ZZZZ line.
    Place head;
    Snaptime first;
    if (!nextzzzz(*w, 0, w->end, head, first))
        return false;
    Place start = head, stop{w->end, 0};
    if (since && comparetimes(first, from) < 0)
        start = bisect(*w, head, w->end, from, false);
    if (until) {
        // The first member whose first snapshot is after the window, found
        // as the last that is not, then the next one that has a ZZZZ line.
        Place last = bisect(*w, start, w->end, to, true);
        size_t len = 0;
        long long size = decodemember(*w, last.at, len);
        Place p;
        Snaptime t;
        if (size > 0 && nextzzzz(*w, last.at + size, w->end, p, t) && comparetimes(t, to) > 0)
            stop = p;
    }
    auto range = [&w](Place a, Place b) {
        w->from[w->ranges] = a;
        w->to[w->ranges++] = b;
    };
    if (start.at == head.at && start.pos == head.pos) {
        range(Place{0, 0}, stop);
    } else {
        // The first ZZZZ line is read too, and dropped, so that a selection
        // that keeps nothing says the span the data cover as a full read
        // does; so is the last one, when the window ends before it.
        range(Place{0, 0}, Place{head.at, std::max(head.pos, zzzzlineend(*w, head))});
        range(start, stop);
    }
    Place last{e.lastat, static_cast<size_t>(e.lastskip)};
    size_t lastend = stop.at < w->end ? zzzzlineend(*w, last) : 0;
    if (lastend > 0 && (last.at > stop.at || (last.at == stop.at && last.pos >= stop.pos)))
        range(last, Place{last.at, lastend});
    w->at = 0;
    s.window = std::move(w);
    return true;
}

size_t readwindow(Source &s, char *p, size_t n, const Texts &t)
{
    Window &w = *s.window;
    for (;;) {
        if (w.loaded && w.pos < w.lim) {
            size_t k = std::min(n, w.lim - w.pos);
            std::memcpy(p, w.text.get() + w.pos, k);
            w.pos += k;
            return k;
        }
        const Place &from = w.from[w.range], &to = w.to[w.range];
        if (!w.loaded) {
            size_t len = 0;
            long long size = decodemember(w, w.at, len);
            if (size == 0) {
                char why[120];
                std::snprintf(why, sizeof why, "damaged gzip data (the member at byte %lld of the file)", w.at);
                failwhy(t.what, t.path, why, t.afterword);
            }
            w.next = w.at + size;
            w.pos = w.at == from.at ? from.pos : 0;
            w.lim = w.at == to.at ? to.pos : len;
            w.pos = std::min(w.pos, w.lim);
            w.loaded = true;
            continue;
        }
        w.loaded = false;
        if (w.at == to.at || w.next >= w.end) {
            if (w.range + 1 >= w.ranges)
                return 0;
            w.range++;
            w.at = w.from[w.range].at;
            continue;
        }
        w.at = w.next;
    }
}

bool planends(Source &s)
{
    Gzend e;
    auto w = openwindow(s, e);
    if (!w)
        return false;
    Place head;
    Snaptime t;
    size_t len = 0;
    if (!nextzzzz(*w, 0, w->end, head, t) || decodemember(*w, head.at, len) == 0)
        return false;
    // The header's member ends at the last line that starts in it.
    const char *nl = static_cast<const char *>(memrchr(w->text.get(), '\n', len));
    Place headend{head.at, nl ? static_cast<size_t>(nl - w->text.get()) + 1 : 0};
    // The last ZZZZ line must be whole in its member, with a number and a
    // time, for the two ends to say what the whole file says.
    if (decodemember(*w, e.lastat, len) == 0 || static_cast<size_t>(e.lastskip) >= len)
        return false;
    const char *line = w->text.get() + e.lastskip;
    size_t rest = len - static_cast<size_t>(e.lastskip);
    const char *eol = static_cast<const char *>(std::memchr(line, '\n', rest));
    if (!eol || !zzzzat(line, rest))
        return false;
    size_t n = static_cast<size_t>(eol - line) + 1;
    if (!snapshottime(line, n, t) || readnumber(line + 6, n - 6).used == 0)
        return false;
    Place last{e.lastat, static_cast<size_t>(e.lastskip)};
    w->from[0] = Place{0, 0};
    w->to[0] = headend;
    w->from[1] = last;
    w->to[1] = Place{w->end, 0};
    w->ranges = 2;
    if (last.at < headend.at || (last.at == headend.at && last.pos <= headend.pos)) {
        w->to[0] = w->to[1];
        w->ranges = 1;
    }
    w->at = 0;
    s.window = std::move(w);
    return true;
}
