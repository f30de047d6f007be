// The spans of time of the inputs merged, and their order in time (see
// order.h).
#include "order.h"

#include "end.h"
#include "record.h"
#include "source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

// The spans of the current input closed so far take its name and machine
// when it ends.
void spanzzzz(Spans &s, const Snaptime &t)
{
    long long at = seconds(t);
    // Half an interval of slack past one interval: with an interval of 60 a span breaks after a
    // gap of more than 90 seconds, or when time goes back; with no interval, reach is -1 and a
    // span never breaks here.
    long long reach = s.interval > 0 ? s.interval + s.interval / 2 : -1;
    if (s.open && reach >= 0 && (at < s.current.last || at - s.current.last > reach)) {
        s.done.push_back(s.current);
        s.open = false;
    }
    if (!s.open)
        s.current.first = at;
    s.current.last = at;
    s.open = true;
}

void spanfrom(Spans &s, const Snaptime &t)
{
    // An open span is left as it is: a time read here only starts one.
    if (!s.open)
        spanzzzz(s, t);
}

void joinspans(Spans &s)
{
    // Spans before opened are already closed and named for earlier inputs; with none closed since,
    // there is nothing to join.
    if (s.opened == s.done.size())
        return;
    long long first = s.done[s.opened].first;
    if (!s.open)
        s.current = s.done[s.opened];
    // The joined span is reopened reaching back to the first one closed since this input began,
    // and those closed spans are discarded.
    s.current.first = std::min(first, s.current.first);
    s.done.resize(s.opened);
    s.open = true;
}

void closespan(Spans &s, const char *path, const Machine &m)
{
    if (s.open)
        s.done.push_back(s.current);
    // Only the spans from opened on belong to this input; earlier ones keep their own path and
    // machine.
    for (size_t i = s.opened; i < s.done.size(); i++) {
        s.done[i].path = path;
        s.done[i].machine = identify(m);
    }
    s.opened = s.done.size();
    s.open = false;
}

const Timespan *covering(const Spans &s, const Snaptime &t, const Identity &machine)
{
    long long at = seconds(t), half = s.interval / 2;
    for (size_t i = 0; i < s.opened; i++) {
        const Timespan &span = s.done[i];
        // A time within half an interval either side of a closed span of the same machine counts
        // as covered; the first such span in closing order is returned.
        if (at >= span.first - half && at <= span.last + half && onemachine(span.machine, machine))
            return &span;
    }
    return nullptr;
}

const Timespan *heldupto(const Spans &s, const Snaptime &t, long long &upto)
{
    long long at = seconds(t);
    const Timespan *held = nullptr;
    for (size_t i = 0; i < s.opened; i++) {
        const Timespan &span = s.done[i];
        long long reach = std::min(span.last, at);
        // Among closed spans that start by t, the one reaching furthest toward t wins, capped at
        // t: spans 0 to 50 and 10 to 200 with t at 100 reach 50 and 100, so the second is held up
        // to 100; on a tie the earlier stays.
        if (span.first <= at && (!held || reach > upto)) {
            held = &span;
            upto = reach;
        }
    }
    return held;
}

void scanline(Scan &scan, const char *s, size_t n)
{
    if (!iszzzz(s, n)) {
        // Lines before the first ZZZZ line form the header, the only place the machine is noted.
        if (scan.header)
            notemachine(scan.machine, s, n);
        return;
    }
    scan.header = false;
    // The digits after the line's first six bytes give its number, when there are any.
    Number num = readnumber(s + 6, n - 6);
    if (num.used > 0) {
        scan.number = value(num);
        scan.numbered = true;
    }
    Snaptime t;
    if (!snapshottime(s, n, t))
        return;
    // The first time is set once, from the first ZZZZ line that has one; the last follows every
    // such line.
    if (!scan.timed)
        scan.first = t;
    scan.last = t;
    scan.timed = true;
}

// Notes the whole lines in [p, p + n), while the scan goes on; returns the
// bytes of whole lines looked at.
static size_t scanlines(const char *p, size_t n, Scan &scan, bool through)
{
    size_t used = 0;
    // Without through, the scan stops once one time has been found.
    while (through || !scan.timed) {
        const char *nl = static_cast<const char *>(std::memchr(p + used, '\n', n - used));
        if (!nl)
            break;
        size_t len = static_cast<size_t>(nl - (p + used)) + 1;
        scanline(scan, p + used, len);
        used += len;
    }
    return used;
}

bool scaninput(Source &src, const char *path, Scan &scan, bool through, bool hostonly)
{
    const Texts texts{"failed to read input file", path, nullptr};
    const size_t size = 1 << 16;
    std::unique_ptr<char[]> buf(new char[size]);
    size_t len = 0;
    long long total = 0;
    bool skipping = false;
    // A head is found in the first few KiB, so reads start small and grow.
    size_t step = through ? size : 1024;
    // Without through, the read stops at a time, at the host when only the host is wanted, or
    // after headlimit bytes.
    while (through || (!scan.timed && !(hostonly && scan.machine.host.seen) && total < headlimit)) {
        size_t got = readsource(src, buf.get() + len, std::min(size - len, step), texts);
        // Reads go 1024, 2048 and so on, up to the full 64 KiB buffer.
        step = std::min(size, 2 * step);
        total += static_cast<long long>(got);
        len += got;
        if (got == 0) {
            // The last line, without a newline.
            if (!skipping && len > 0)
                scanline(scan, buf.get(), len);
            return true;
        }
        size_t from = 0;
        if (skipping) {
            // The rest of a line longer than the buffer.
            const char *nl = static_cast<const char *>(std::memchr(buf.get(), '\n', len));
            // No newline yet: the whole buffer is still inside the long line and is thrown away.
            if (!nl) {
                len = 0;
                continue;
            }
            from = static_cast<size_t>(nl - buf.get()) + 1;
            skipping = false;
        }
        from += scanlines(buf.get() + from, len - from, scan, through);
        // A buffer full of one unfinished line: it is scanned once as it stands, and the rest of
        // it is skipped up to its newline.
        if (from == 0 && len == size) {
            // A line that fills the buffer: its first bytes tell what it is.
            scanline(scan, buf.get(), len);
            skipping = true;
            len = 0;
            continue;
        }
        // An unfinished line is moved to the front, to be completed by the next read.
        std::memmove(buf.get(), buf.get() + from, len - from);
        len -= from;
    }
    // False when the scan stops before the end of the input; true only on reaching it.
    return false;
}

Scan scanhead(const char *path, bool hostonly)
{
    Source src;
    opensource(src, path, "failed to open input file for reading", false);
    refuseinterrupted(src.fd, path);
    Scan scan;
    scaninput(src, path, scan, false, hostonly);
    closesource(src);
    return scan;
}

void refuseunsortable(char *const *paths, int n)
{
    for (int i = 0; i < n; i++) {
        // The merge reads each input again after -s has scanned its start, which a stream read
        // once cannot give.
        if (isstdin(paths[i])) {
            std::fputs("zazovozev: -s reads the start of every input before the merge, and standard input (-) "
                       "cannot be read twice; save it to a file first\n",
                       stderr);
            finish(64);
        }
        if (!readabletwice(paths[i])) {
            std::fprintf(stderr,
                         "zazovozev: -s reads the start of every input before the merge, and %s is a pipe or a "
                         "device, which cannot be read twice; save it to a file first\n",
                         shown(paths[i], std::strlen(paths[i])).c_str());
            finish(64);
        }
    }
}

std::vector<char *> sortbytime(char *const *paths, int n, bool verbose)
{
    // An input without a time goes with the one before it: each group is led
    // by a timed input, but the first, whose leading untimed inputs come
    // before all others.
    struct Group {
        long long at;
        bool timed;
        std::vector<char *> members;
    };
    std::vector<Group> groups;
    for (int i = 0; i < n; i++) {
        Scan scan = scanhead(paths[i]);
        bool timed = scan.timed;
        // For inputs A untimed, B at 50, C untimed and D at 10, the groups are A, B with C, and D;
        // sorted, the order is A, D, B, C.
        if (timed || groups.empty())
            groups.push_back(Group{timed ? seconds(scan.first) : 0, timed, {}});
        groups.back().members.push_back(paths[i]);
    }
    // The untimed group can only be the first; the stable sort keeps groups of equal times in the
    // order given.
    std::stable_sort(groups.begin(), groups.end(), [](const Group &a, const Group &b) {
        if (a.timed != b.timed)
            return !a.timed;
        return a.at < b.at;
    });
    std::vector<char *> order;
    for (const Group &g : groups)
        order.insert(order.end(), g.members.begin(), g.members.end());
    if (verbose) {
        putstr(say(), "Merged in the order of their first snapshots:");
        for (size_t i = 0; i < order.size(); i++) {
            putstr(say(), i ? ", " : " ");
            putstr(say(), shownpath(order[i]).c_str());
        }
        putstr(say(), "\n");
    }
    return order;
}
