// --list: a table of what each input holds (see list.h). A plain regular
// file is read only at its head, up to its first timed snapshot, and at its
// tail, searched backwards for its last ZZZZ lines, so that listing a folder
// of large captures costs little whatever their size; so is a compressed
// archive this tool wrote, by its members (gzip.h). Other compressed inputs
// and pipes are read through.
#include "list.h"

#include "archive.h"
#include "end.h"
#include "fit.h"
#include "gzip.h"
#include "lines.h"
#include "order.h"
#include "record.h"
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Row {
    const char *path;
    Scan scan;
};

// A whole block of the file at offset at; a failed read ends the run.
void readat(int fd, char *p, size_t n, long long at, const char *path)
{
    while (n > 0) {
        ssize_t r = pread(fd, p, n, at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            failio("failed to read input file", path, errno, nullptr);
        if (r == 0)
            failwhy("failed to read input file", path, "the file became shorter while it was read", nullptr);
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
}

// What the tail search still looks for: the number of the last ZZZZ line
// that has one, and the time of the last that has one.
struct Tail {
    bool numbered = false, timed = false;
    bool done() const { return numbered && timed; }
};

// The first bytes of a line, met going backwards from the end.
void lookback(const char *s, size_t n, Scan &scan, Tail &tail)
{
    const char *stop = static_cast<const char *>(std::memchr(s, '\n', n));
    n = stop ? static_cast<size_t>(stop - s) + 1 : n;
    if (!iszzzz(s, n))
        return;
    Number num = readnumber(s + 6, n - 6);
    if (!tail.numbered && num.used > 0) {
        scan.number = value(num);
        tail.numbered = scan.numbered = true;
    }
    if (!tail.timed)
        tail.timed = snapshottime(s, n, scan.last);
}

// The last ZZZZ lines with a number and with a time, looked for from the end
// of the file backwards, a block at a time; of each line, its first bytes
// are enough.
void scantail(int fd, long long size, const char *path, Scan &scan)
{
    const long long block = 1 << 16, look = 256;
    std::unique_ptr<char[]> buf(new char[block + look + 1]);
    Tail tail;
    for (long long hi = size; hi > 0 && !tail.done();) {
        long long lo = std::max(0LL, hi - block);
        // From the byte before the block, which tells whether the block
        // starts a line, to the first bytes of the lines that start in it.
        long long from = lo > 0 ? lo - 1 : 0;
        size_t len = static_cast<size_t>(std::min(size, hi + look) - from);
        readat(fd, buf.get(), len, from, path);
        // Line starts in the block, from its end backwards: after each
        // newline, and at the file's start.
        size_t end = static_cast<size_t>(hi - from);
        while (!tail.done()) {
            const char *nl = static_cast<const char *>(memrchr(buf.get(), '\n', end - 1));
            if (!nl && lo > 0)
                break; // a line that starts before the block
            size_t start = nl ? static_cast<size_t>(nl - buf.get()) + 1 : 0;
            lookback(buf.get() + start, std::min(static_cast<size_t>(look), len - start), scan, tail);
            if (start == 0)
                break;
            end = start;
        }
        hi = lo;
    }
}

// An input's row: its head, and its tail when it is a plain regular file
// that the head did not reach the end of.
Row readrow(const char *path)
{
    Row row{path, Scan{}};
    Source src;
    opensource(src, path, "failed to open input file for reading", false);
    refuseinterrupted(src.fd, path);
    struct stat st;
    bool plain = src.coding == Coding::plain && fstat(src.fd, &st) == 0 && S_ISREG(st.st_mode);
    // A compressed archive this tool wrote: its two ends only.
    if (!plain)
        planends(src);
    bool ended = scaninput(src, path, row.scan, !plain);
    if (plain && !ended) {
        // The head's first timed snapshot may well be the last one too.
        row.scan.numbered = false;
        scantail(src.fd, st.st_size, path, row.scan);
    }
    closesource(src);
    return row;
}

std::string text(const Field &f)
{
    return f.seen ? shown(f.text, f.len) : std::string();
}

std::string when(const Snaptime &t)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

void putrow(const Row &r)
{
    const Scan &s = r.scan;
    std::string line = shownpath(r.path) + "\t" + text(s.machine.host) + "\t";
    if (s.timed)
        line += when(s.first) + "\t" + when(s.last);
    else
        line += "\t";
    line += "\t" + std::to_string(s.numbered ? s.number : 0) + "\t" + text(s.machine.interval) + "\n";
    putstr(out(), line.c_str());
}

bool samehost(const Row &a, const Row &b)
{
    return a.scan.machine.host.seen == b.scan.machine.host.seen && same(a.scan.machine.host, b.scan.machine.host);
}

// By host in byte order (inputs without one first), then by the time of the
// first snapshot (inputs without one first); the sort is stable.
bool before(const Row &a, const Row &b)
{
    const Field &x = a.scan.machine.host, &y = b.scan.machine.host;
    if (x.seen != y.seen)
        return !x.seen;
    int c = std::memcmp(x.text, y.text, std::min(x.len, y.len));
    if (c != 0 || x.len != y.len)
        return c != 0 ? c < 0 : x.len < y.len;
    if (a.scan.timed != b.scan.timed)
        return !a.scan.timed;
    return a.scan.timed && seconds(a.scan.first) < seconds(b.scan.first);
}

std::string name(const Row &r)
{
    return shownpath(r.path);
}

// Where the host's inputs follow each other in time: a stretch of more than
// two intervals without data, or one input starting before the data of the
// ones before it end.
std::string junctions(const Row *rows, size_t n)
{
    std::string said;
    const Row *latest = nullptr;
    for (size_t i = 0; i < n; i++) {
        const Row &r = rows[i];
        if (!r.scan.timed)
            continue;
        if (latest) {
            long long end = seconds(latest->scan.last), start = seconds(r.scan.first);
            long long interval = intervalof(latest->scan.machine);
            if (interval > 0 && start - end > 2 * interval)
                said += "; no data for " + duration(start - end) + " between " + name(*latest) + " and " + name(r);
            else if (start <= end)
                said += "; " + name(r) + " overlaps " + name(*latest) + " by " +
                        duration(std::min(end, seconds(r.scan.last)) - start);
        }
        if (!latest || seconds(r.scan.last) > seconds(latest->scan.last))
            latest = &r;
    }
    return said;
}

// The inputs whose CPUs or OS differ from those of the host's first input.
std::string machines(const Row *rows, size_t n)
{
    std::string said;
    const Machine &a = rows[0].scan.machine;
    for (size_t i = 1; i < n; i++) {
        const Machine &b = rows[i].scan.machine;
        bool cpus = a.cpus.seen && b.cpus.seen && !same(a.cpus, b.cpus);
        bool os = a.os.seen && b.os.seen && !same(a.os, b.os);
        if (!cpus && !os)
            continue;
        said += said.empty() ? "; another machine: " : ", ";
        said += name(rows[i]) + " (";
        if (cpus)
            said += "CPUs " + text(b.cpus) + " against " + text(a.cpus) + " of " + name(rows[0]);
        if (os)
            said += std::string(cpus ? ", " : "") + "OS " + text(b.os) + " against " + text(a.os) + " of " +
                    name(rows[0]);
        said += ")";
    }
    return said;
}

// One line for the inputs of one host.
void sayhost(const Row *rows, size_t n)
{
    const Field &host = rows[0].scan.machine.host;
    std::string line = host.seen ? "host " + text(host) + ": " : "without a host line: ";
    line += std::to_string(n) + (n == 1 ? " input" : " inputs");
    long long first = 0, last = 0;
    const Row *from = nullptr, *to = nullptr;
    for (size_t i = 0; i < n; i++) {
        const Scan &s = rows[i].scan;
        if (s.timed && (!from || seconds(s.first) < first))
            from = &rows[i], first = seconds(s.first);
        if (s.timed && (!to || seconds(s.last) > last))
            to = &rows[i], last = seconds(s.last);
    }
    if (from)
        line += ", " + when(from->scan.first) + " to " + when(to->scan.last);
    else
        line += ", no snapshot time";
    line += junctions(rows, n) + machines(rows, n);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// An archive: the inputs it was made from and the holes in it, from its
// index, or read through when it has none.
void sayinside(const char *path)
{
    if (isstdin(path))
        return;
    Fd fd(openoperand(path));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || !isarchive(fd.fd))
        return;
    Holdings h = holdingsofpath(fd.fd, path, false);
    size_t n = h.inputs.size();
    std::fprintf(stderr, "%s is an archive of %zu input%s:\n%s", name(Row{path, {}}).c_str(), n, n == 1 ? "" : "s",
                 describeholdings(h).c_str());
}

} // namespace

// What a named input is when it is not a file to list: opening a named
// pipe would wait for a writer, and a device might act on the open, so
// neither is opened; null for anything else.
static const char *unlisted(const char *path)
{
    struct stat st;
    if (isstdin(path) || stat(path, &st) != 0)
        return nullptr;
    return S_ISFIFO(st.st_mode)                         ? "a named pipe"
           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
           : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                        : nullptr;
}

void listinputs(char *const *paths, int n, bool verbose)
{
    std::vector<char *> listed;
    for (int i = 0; i < n; i++) {
        if (const char *kind = unlisted(paths[i]))
            warnf("%s is %s, not a regular file, so it is not listed\n", shownpath(paths[i]).c_str(), kind);
        else
            listed.push_back(paths[i]);
    }
    n = static_cast<int>(listed.size());
    paths = listed.data();
    checkoperands(paths, n, false);
    std::vector<Row> rows;
    rows.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        rows.push_back(readrow(paths[i]));
    std::stable_sort(rows.begin(), rows.end(), before);
    putstr(out(), "file\thost\tfirst\tlast\tsnapshots\tinterval\n");
    for (const Row &r : rows)
        putrow(r);
    if (!verbose)
        return;
    // The table first, when both go to one terminal.
    flush(out());
    for (size_t i = 0, j; i < rows.size(); i = j) {
        for (j = i + 1; j < rows.size() && samehost(rows[i], rows[j]);)
            j++;
        sayhost(rows.data() + i, j - i);
    }
    for (const Row &r : rows)
        sayinside(r.path);
}
