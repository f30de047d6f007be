// What an archive holds (see archive.h): its lines read once, and the index
// beside it that spares the next run reading them again.
#include "archive.h"

#include "end.h"
#include "gzip.h"
#include "lines.h"
#include "place.h"
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace {

const char indexsuffix[] = ".zazovozev-index";
const char indexmagic[] = "zazovozev-index 2";
// Bytes hashed at each end of a file to know it again.
const long long keybytes = 4 << 10;
// Bytes hashed at each end of the archive to tell the index still fits it.
const long long checkbytes = 4 << 10;
const long long indexmax = 64LL << 20;

bool readall(int fd, char *p, size_t n, long long at)
{
    while (n > 0) {
        ssize_t r = pread(fd, p, n, at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

// The hash of n bytes at offset at, or 0 when they cannot be read.
uint64_t hashat(int fd, long long at, long long n)
{
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(n)]);
    if (!readall(fd, buf.get(), static_cast<size_t>(n), at))
        return 0;
    return hashbytes(buf.get(), static_cast<size_t>(n));
}

// The archive's two ends, as the index remembers them.
struct Stamp {
    unsigned long long dev = 0, ino = 0;
    long long size = 0, sec = 0, nsec = 0;
    uint64_t head = 0, tail = 0;
};

Stamp stampof(int fd, const struct stat &st)
{
    Stamp s{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, 0, 0};
    long long n = std::min<long long>(checkbytes, st.st_size);
    s.head = hashat(fd, 0, n);
    s.tail = hashat(fd, st.st_size - n, n);
    return s;
}

bool samestamp(const Stamp &a, const Stamp &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.sec == b.sec && a.nsec == b.nsec &&
           a.head == b.head && a.tail == b.tail;
}

// The state of a scan between two lines.
struct Scanner {
    Holdings &h;
    Machine machine{};
    bool header = true;
    bool haslast = false;
    long long lasttime = 0;
};

void startinput(Holdings &h, long long offset, const char *s, size_t n)
{
    Held in;
    in.offset = offset;
    in.machine = h.machine;
    size_t head = std::strlen(notehead), tail = std::strlen(notetail);
    if (n >= head + tail && std::memcmp(s + n - tail, notetail, tail) == 0)
        in.name.assign(s + head, n - head - tail);
    h.inputs.push_back(in);
}

bool isnote(const char *s, size_t n)
{
    return n >= std::strlen(notehead) && std::memcmp(s, notehead, std::strlen(notehead)) == 0;
}

void scanzzzz(Scanner &sc, long long offset, const char *s, size_t n)
{
    Holdings &h = sc.h;
    if (sc.header) {
        sc.header = false;
        h.headerend = offset;
        h.machine = identify(sc.machine);
        h.interval = intervalof(sc.machine);
        for (Held &in : h.inputs)
            in.machine = h.machine;
    }
    if (h.inputs.empty())
        startinput(h, 0, s, 0);
    Held &in = h.inputs.back();
    Number num = readnumber(s + 6, n - 6);
    long long number = num.used > 0 ? value(num) : h.snapshots;
    h.snapshots = number;
    if (in.snapshots == 0)
        in.firstnum = number;
    in.lastnum = number;
    in.snapshots++;
    Snaptime t;
    if (!snapshottime(s, n, t)) {
        h.alltimed = false;
        return;
    }
    long long at = seconds(t);
    if (sc.haslast && at < sc.lasttime)
        h.ordered = false;
    int index = static_cast<int>(h.inputs.size()) - 1;
    long long reach = h.interval > 0 ? h.interval + h.interval / 2 : LLONG_MAX;
    Stretch *st = h.stretches.empty() ? nullptr : &h.stretches.back();
    if (st && st->input == index && sc.haslast && at >= sc.lasttime && at - sc.lasttime <= reach)
        st->last = at;
    else
        h.stretches.push_back(Stretch{index, offset, at, at, number});
    if (!in.timed)
        in.first = at;
    in.last = at;
    in.timed = true;
    sc.lasttime = at;
    sc.haslast = true;
}

void scanline(Scanner &sc, long long offset, const char *s, size_t n)
{
    if (iszzzz(s, n)) {
        scanzzzz(sc, offset, s, n);
        return;
    }
    if (isnote(s, n) && (offset > 0 || sc.h.inputs.empty())) {
        if (offset > 0 && !sc.header)
            startinput(sc.h, offset, s, n);
        else if (sc.h.inputs.empty())
            startinput(sc.h, 0, s, n);
        return;
    }
    if (sc.header)
        notemachine(sc.machine, s, n);
}

// Lines longer than this are looked at by their first bytes only.
const size_t scanbuf = 1 << 20;

} // namespace

bool samekey(const Key &a, const Key &b)
{
    return a.size >= 0 && a.size == b.size && a.head == b.head && a.tail == b.tail;
}

Key keyof(int fd)
{
    struct stat st;
    Key k;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return k;
    long long n = std::min<long long>(keybytes, st.st_size);
    k.size = st.st_size;
    k.head = hashat(fd, 0, n);
    k.tail = hashat(fd, st.st_size - n, n);
    return k;
}

namespace {

// The archive's text from a place on: read where it is from a plain file,
// or inflated from a compressed one, from a member's start.
struct Text {
    int fd = -1;
    long long at = 0; // a plain file's next offset
    Source *src = nullptr;
    size_t read(char *p, size_t n)
    {
        if (src)
            return readsource(*src, p, n, Texts{"failed to read original file", "", nullptr});
        ssize_t got;
        do
            got = pread(fd, p, n, at);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            failio("failed to read original file", "", errno, nullptr);
        at += got;
        return static_cast<size_t>(got);
    }
};

// Reads the text to its end, each line (or the first bytes of one longer
// than the buffer) handed to the scan with its offset; from: the offset of
// the text's first byte.
void scantext(Text &text, long long from, Holdings &h)
{
    Scanner sc{h};
    if (from > 0) {
        sc.header = false;
        sc.haslast = !h.stretches.empty();
        sc.lasttime = sc.haslast ? h.stretches.back().last : 0;
    }
    std::unique_ptr<char[]> buf(new char[scanbuf]);
    long long base = from; // offset of buf[0]
    size_t len = 0, pos = 0;
    bool eof = false, skipping = false;
    for (;;) {
        const char *s = buf.get() + pos;
        const char *nl = static_cast<const char *>(std::memchr(s, '\n', len - pos));
        if (!nl && !eof) {
            if (pos == 0 && len == scanbuf) {
                // A line longer than the buffer: its first bytes tell what
                // it is, and its rest is passed over.
                if (!skipping)
                    scanline(sc, base, s, len);
                skipping = true;
                base += static_cast<long long>(len);
                len = 0;
            } else {
                std::memmove(buf.get(), s, len - pos);
                base += static_cast<long long>(pos);
                len -= pos;
                pos = 0;
            }
            size_t got = text.read(buf.get() + len, scanbuf - len);
            eof = got == 0;
            len += got;
            continue;
        }
        if (pos == len)
            break;
        size_t n = nl ? static_cast<size_t>(nl - s) + 1 : len - pos;
        if (!skipping)
            scanline(sc, base + static_cast<long long>(pos), s, n);
        skipping = false;
        pos += n;
    }
    h.size = base + static_cast<long long>(len);
    if (sc.header) {
        h.machine = identify(sc.machine);
        h.interval = intervalof(sc.machine);
    }
}

bool compressed(int fd)
{
    unsigned char magic[2];
    return pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

} // namespace

void scanarchive(int fd, long long from, Holdings &h, long long fileat)
{
    if (!compressed(fd)) {
        Text text{fd, from, nullptr};
        scantext(text, from, h);
        return;
    }
    // A compressed archive is inflated from the member at fileat, through a
    // descriptor of its own, whose offset no one else moves.
    if (from == 0)
        fileat = 0;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    Source src;
    src.fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (src.fd < 0 || lseek(src.fd, fileat, SEEK_SET) != fileat)
        failio("failed to read original file", "", errno, nullptr);
    int opened = src.fd;
    adoptsource(src, opened, "", false);
    src.owned = true;
    Text text{-1, 0, &src};
    scantext(text, from, h);
    closesource(src);
}

bool compressedarchive(int fd)
{
    return compressed(fd);
}

std::string indexname(const std::string &name, unsigned long long ino)
{
    if (name.size() + sizeof indexsuffix - 1 <= NAME_MAX)
        return name + indexsuffix;
    std::string id = "." + std::to_string(ino);
    return name.substr(0, NAME_MAX - (sizeof indexsuffix - 1) - id.size()) + id + indexsuffix;
}

namespace {

// A name in the index: bytes outside printable ASCII, '%' and spaces as %XX.
std::string encode(const std::string &s)
{
    std::string e;
    for (unsigned char c : s) {
        if (c <= ' ' || c >= 0x7f || c == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            e += hex;
        } else {
            e += static_cast<char>(c);
        }
    }
    return e.empty() ? "%" : e;
}

bool decode(const std::string &e, std::string &s)
{
    s.clear();
    if (e == "%")
        return true;
    for (size_t i = 0; i < e.size(); i++) {
        if (e[i] != '%') {
            s += e[i];
            continue;
        }
        unsigned v;
        if (i + 2 >= e.size() || std::sscanf(e.c_str() + i + 1, "%2x", &v) != 1)
            return false;
        s += static_cast<char>(v);
        i += 2;
    }
    return true;
}

std::string format(const Holdings &h, const Stamp &s)
{
    std::ostringstream o;
    o << indexmagic << "\n";
    o << "file " << s.dev << ' ' << s.ino << ' ' << s.size << ' ' << s.sec << ' ' << s.nsec << ' ' << s.head << ' '
      << s.tail << "\n";
    o << "archive " << h.interval << ' ' << h.ordered << ' ' << h.alltimed << ' ' << h.snapshots << ' '
      << h.headerend << ' ' << h.machine.host << ' ' << h.machine.cpus << ' ' << h.machine.os << ' '
      << int(h.machine.seen) << ' ' << h.size << "\n";
    for (const Held &in : h.inputs)
        o << "input " << in.offset << ' ' << in.firstnum << ' ' << in.lastnum << ' ' << in.snapshots << ' '
          << in.timed << ' ' << in.first << ' ' << in.last << ' ' << in.machine.host << ' ' << in.machine.cpus << ' '
          << in.machine.os << ' ' << int(in.machine.seen) << ' ' << in.machineknown << ' ' << in.key.size << ' '
          << in.key.head << ' ' << in.key.tail << ' ' << encode(in.name) << "\n";
    for (const Stretch &st : h.stretches)
        o << "stretch " << st.input << ' ' << st.offset << ' ' << st.first << ' ' << st.last << ' ' << st.firstnum
          << "\n";
    for (const Key &k : h.passed)
        o << "passed " << k.size << ' ' << k.head << ' ' << k.tail << "\n";
    o << "end\n";
    return o.str();
}

// Every field read and checked against the others; false on anything amiss.
bool parse(const std::string &text, Holdings &h, Stamp &s)
{
    std::istringstream in(text);
    std::string line, word;
    if (!std::getline(in, line) || line != indexmagic)
        return false;
    bool ended = false;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        l >> word;
        int seen = 0;
        if (ended)
            return false;
        if (word == "file") {
            l >> s.dev >> s.ino >> s.size >> s.sec >> s.nsec >> s.head >> s.tail;
        } else if (word == "archive") {
            l >> h.interval >> h.ordered >> h.alltimed >> h.snapshots >> h.headerend >> h.machine.host >>
                h.machine.cpus >> h.machine.os >> seen >> h.size;
            h.machine.seen = static_cast<unsigned char>(seen);
        } else if (word == "input") {
            Held x;
            std::string name;
            l >> x.offset >> x.firstnum >> x.lastnum >> x.snapshots >> x.timed >> x.first >> x.last >>
                x.machine.host >> x.machine.cpus >> x.machine.os >> seen >> x.machineknown >> x.key.size >>
                x.key.head >> x.key.tail >> name;
            x.machine.seen = static_cast<unsigned char>(seen);
            if (!decode(name, x.name) || (!h.inputs.empty() && x.offset <= h.inputs.back().offset) || x.offset < 0)
                return false;
            h.inputs.push_back(x);
        } else if (word == "stretch") {
            Stretch st{};
            l >> st.input >> st.offset >> st.first >> st.last >> st.firstnum;
            if (st.input < 0 || st.input >= static_cast<int>(h.inputs.size()) || st.first > st.last ||
                (!h.stretches.empty() && st.offset <= h.stretches.back().offset) ||
                st.offset < h.inputs[static_cast<size_t>(st.input)].offset)
                return false;
            h.stretches.push_back(st);
        } else if (word == "passed") {
            Key k;
            l >> k.size >> k.head >> k.tail;
            if (k.size < 0)
                return false;
            h.passed.push_back(k);
        } else if (word == "end") {
            ended = true;
            continue;
        } else {
            return false;
        }
        if (l.fail() || !(l >> std::ws).eof())
            return false;
    }
    // Offsets are of the text, which is the file's bytes unless it is kept
    // compressed.
    return ended && !h.inputs.empty() && h.inputs.front().offset == 0 && h.inputs.back().offset < h.size &&
           (h.stretches.empty() || h.stretches.back().offset < h.size) && h.size >= 0;
}

// The index is trusted only as a regular file, not reached through a link,
// owned by the archive's owner or root and writable by no one else.
bool readindex(int dir, const std::string &name, const struct stat &archive, std::string &text)
{
    int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Fd held(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != archive.st_uid && st.st_uid != 0) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_size > indexmax)
        return false;
    text.resize(static_cast<size_t>(st.st_size));
    return readall(fd, text.data(), text.size(), 0);
}

// A new index, written beside the archive under a name of its own and
// renamed over the old one. It is a cache, so a failure is passed over: the
// next run reads the archive instead.
void writeindex(int fd, int dir, const std::string &name, const Holdings &h)
{
    struct stat st;
    if (dir < 0 || fstat(fd, &st) != 0)
        return;
    std::string text = format(h, stampof(fd, st));
    std::string final = indexname(name, st.st_ino);
    std::string temp = final.substr(0, std::min<size_t>(final.size(), NAME_MAX - 16)) + ".new" +
                       std::to_string(getpid());
    int out = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
        return;
    bool ok = write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Made by root, it is the archive's owner's, who may then replace it (an
    // index of root's is trusted as well, should the change be refused).
    if (ok && geteuid() == 0 && fchown(out, st.st_uid, st.st_gid) != 0)
        ok = errno == EPERM || errno == EINVAL;
    // No one who may not read the archive reads what it holds here.
    ok = ok && fchmod(out, st.st_mode & 0644) == 0;
    ok = close(out) == 0 && ok;
    if (!ok || renameat(dir, temp.c_str(), dir, final.c_str()) != 0)
        unlinkat(dir, temp.c_str(), 0);
}

} // namespace

Holdings holdingsof(int fd, int dir, const std::string &name, bool save)
{
    struct stat st;
    Holdings h;
    if (fstat(fd, &st) != 0)
        return h;
    std::string text;
    Stamp s;
    if (dir >= 0 && S_ISREG(st.st_mode) && readindex(dir, indexname(name, st.st_ino), st, text) &&
        parse(text, h, s) && samestamp(s, stampof(fd, st)))
        return h;
    Holdings fresh;
    scanarchive(fd, 0, fresh);
    // What the archive cannot say, kept from the index where the input is
    // the same by its place, numbers and name.
    for (Held &in : fresh.inputs)
        for (const Held &old : h.inputs)
            if (old.offset == in.offset && old.firstnum == in.firstnum && old.lastnum == in.lastnum &&
                old.name == in.name) {
                in.machine = old.machine;
                in.machineknown = old.machineknown;
                in.key = old.key;
            }
    if (save && S_ISREG(st.st_mode))
        writeindex(fd, dir, name, fresh);
    return fresh;
}

void updateholdings(int fd, int dir, const std::string &name, const Holdings &before, long long from,
                    const std::vector<Held> &added, const std::vector<Key> &passed, long long fileat)
{
    Holdings h;
    // A compressed archive is read on from a member whose place is known,
    // else from its start.
    bool onward = !compressedarchive(fd) || fileat > 0;
    if (onward && from > 0 && from == before.size && before.headerend >= 0 && before.headerend < from) {
        h = before;
        scanarchive(fd, from, h, fileat);
    } else {
        scanarchive(fd, 0, h);
    }
    // The inputs read again take what is known of them: an input of before
    // by its name and snapshots, one this run merged by its name.
    std::vector<bool> used(before.inputs.size() + added.size(), false);
    auto take = [&](Held &in, const Held &from, size_t k) {
        used[k] = true;
        if (from.machineknown) {
            in.machine = from.machine;
            in.machineknown = true;
        }
        in.key = from.key;
    };
    for (Held &in : h.inputs) {
        size_t k = 0;
        for (; k < before.inputs.size(); k++)
            if (!used[k] && before.inputs[k].name == in.name && before.inputs[k].snapshots == in.snapshots)
                break;
        if (k < before.inputs.size()) {
            take(in, before.inputs[k], k);
            continue;
        }
        for (k = 0; k < added.size(); k++)
            if (!used[before.inputs.size() + k] && added[k].name == in.name)
                break;
        if (k < added.size())
            take(in, added[k], before.inputs.size() + k);
    }
    h.passed = before.passed;
    for (const Key &k : passed)
        if (k.size >= 0 && !heldinput(h, k))
            h.passed.push_back(k);
    writeindex(fd, dir, name, h);
}

bool holds(const Holdings &h, long long at, const Identity &machine)
{
    long long half = h.interval / 2;
    for (const Stretch &st : h.stretches)
        if (at >= st.first - half && at <= st.last + half &&
            onemachine(h.inputs[static_cast<size_t>(st.input)].machine, machine))
            return true;
    return false;
}

const Held *heldinput(const Holdings &h, const Key &key)
{
    static const Held passed{};
    for (const Held &in : h.inputs)
        if (samekey(in.key, key))
            return &in;
    for (const Key &k : h.passed)
        if (samekey(k, key))
            return &passed;
    return nullptr;
}

long long placeof(const Holdings &h, long long at)
{
    for (const Stretch &st : h.stretches) {
        if (st.first <= at)
            continue;
        const Held &in = h.inputs[static_cast<size_t>(st.input)];
        // A stretch that opens its input goes after the input's note line.
        bool opens = st.firstnum == in.firstnum && in.offset > 0;
        return opens ? in.offset : st.offset;
    }
    return -1;
}

Holdings holdingsofpath(int fd, const char *path, bool save)
{
    std::string p = path, name = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    Fd dir(open(dirof(p).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat a, b;
    bool same = dir.fd >= 0 && fstat(fd, &a) == 0 && fstatat(dir.fd, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
                samefile(a, b);
    return holdingsof(fd, same ? dir.fd : -1, name, save && same);
}

bool isarchive(int fd)
{
    char head[64];
    size_t n = std::strlen(notehead);
    return peek(fd, head, n) == n && std::memcmp(head, notehead, n) == 0;
}

std::string describeholdings(const Holdings &h)
{
    std::string said;
    for (const Held &in : h.inputs) {
        said += "  " + shown(in.name.data(), in.name.size()) + ": ";
        said += in.timed ? timetext(in.first) + " to " + timetext(in.last) : std::string("no snapshot time");
        said += ", " + std::to_string(in.snapshots) + (in.snapshots == 1 ? " snapshot\n" : " snapshots\n");
    }
    // Holes: more than two intervals without data of one machine.
    std::vector<Identity> machines;
    for (const Held &in : h.inputs)
        if (std::none_of(machines.begin(), machines.end(), [&](const Identity &m) { return onemachine(m, in.machine); }))
            machines.push_back(in.machine);
    for (const Identity &m : machines) {
        std::vector<const Stretch *> order;
        for (const Stretch &st : h.stretches)
            if (onemachine(h.inputs[static_cast<size_t>(st.input)].machine, m))
                order.push_back(&st);
        std::stable_sort(order.begin(), order.end(),
                         [](const Stretch *a, const Stretch *b) { return a->first < b->first; });
        for (size_t i = 1, reach = 0; i < order.size() && h.interval > 0; i++) {
            long long end = order[reach]->last;
            if (order[i]->first - end > 2 * h.interval) {
                long long gap = order[i]->first - end;
                said += "  no data for " + duration(gap) + ", from " + timetext(end) + " to " +
                        timetext(order[i]->first) + " (about " +
                        std::to_string((gap + h.interval / 2) / h.interval - 1) + " snapshots)\n";
            }
            if (order[i]->last > end)
                reach = i;
        }
    }
    return said;
}
