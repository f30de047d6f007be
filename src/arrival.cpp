// What comes into an archive and what a window reads of it (see arrival.h).
#include "arrival.h"

#include "end.h"
#include "order.h"
#include "select.h"
#include "source.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Where a window lies in a plain file that its index describes: from the
// first stretch of snapshots that reaches the window's start to the end of
// the last that starts within it. Every snapshot outside [from, to) lies
// outside the window, as long as every snapshot has a time (a stretch's
// times rise). False when the file cannot be read that way.
bool windowof(const Holdings &h, const Selection &s, long long &from, long long &to)
{
    if (!h.alltimed || h.headerend < 0)
        return false;
    long long since = s.hassince ? seconds(s.since) : LLONG_MIN, until = s.hasuntil ? seconds(s.until) : LLONG_MAX;
    from = to = h.size;
    for (size_t i = 0; i < h.stretches.size(); i++) {
        const Stretch &st = h.stretches[i];
        if (st.last < since || st.first > until)
            continue;
        from = std::min(from, st.offset);
        to = i + 1 < h.stretches.size() ? h.stretches[i + 1].offset : h.size;
    }
    return true;
}

// Seconds as a snapshot time, as a ZZZZ line would give it.
bool snaptimeof(long long at, Snaptime &t)
{
    std::string text = timetext(at);
    std::string line = "ZZZZ,T0001," + text.substr(0, 8) + "," + text.substr(9) + "\n";
    return snapshottime(line.data(), line.size(), t);
}

// How long ago the file at path was last changed, in seconds; -1 when that
// cannot be told (standard input, a pipe, a missing file).
static long long ageof(const char *path)
{
    struct stat st;
    if (isstdin(path) || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - st.st_mtim.tv_sec;
}

// The settle time for an input: the one given, or two of its own intervals.
static long long settletime(const char *path, const Options &opts)
{
    if (opts.settle >= 0)
        return opts.settle;
    if (!opts.drop || !opts.site || isstdin(path))
        return 0;
    return 2 * intervalof(scanhead(path).machine);
}

std::vector<char *> settled(const std::vector<char *> &inputs, const Options &opts)
{
    std::vector<char *> kept;
    for (char *p : inputs) {
        long long age = ageof(p), wait = age < 0 ? 0 : settletime(p, opts);
        if (age < 0 || age >= wait) {
            kept.push_back(p);
            continue;
        }
        if (opts.verbose)
            sayf("%s changed %llds ago and may still be written; it is left for a later run\n", shownpath(p).c_str(),
                 age);
    }
    return kept;
}

// Under -a -d: the extra files that are new to the archive. One it already
// holds whole, known by its size and its two ends, is passed over without
// being read, and one still being written is left for a later run; each is
// said under -v.
std::vector<char *> newextras(char *const *extras, int n, const Holdings &h, const char *path,
                                     const Options &opts)
{
    std::vector<char *> fresh;
    for (char *p : settled(std::vector<char *>(extras, extras + n), opts)) {
        Fd fd(isstdin(p) ? -1 : openoperand(p));
        const Held *in = fd.fd >= 0 ? heldinput(h, keyof(fd.fd)) : nullptr;
        if (!in) {
            fresh.push_back(p);
            continue;
        }
        if (opts.verbose)
            sayf("%s is already in %s; passed over\n", shownpath(p).c_str(), shownpath(path).c_str());
    }
    return fresh;
}

std::vector<char *> unheld(const std::vector<char *> &inputs, const char *path, const Options &opts)
{
    Fd fd(opts.drop ? openoperand(path) : -1);
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return inputs;
    Holdings h = holdingsofpath(fd.fd, path, false);
    return newextras(const_cast<char *const *>(inputs.data()), static_cast<int>(inputs.size()), h, path, opts);
}


// Under -a -d: where each extra file goes so that the archive stays in time
// order. One whose first snapshot is earlier than a stretch of the archive,
// and not held by it, goes before that stretch; the others follow at its
// end, in their order.
std::vector<Placed> placeextras(char *const *extras, int n, const Holdings &h)
{
    std::vector<Placed> late, rest;
    for (int i = 0; i < n; i++) {
        long long at = -1;
        if (!isstdin(extras[i])) {
            // One whose start the archive holds is not late: -d drops what
            // it holds, and the rest follows at the end.
            Scan scan = scanhead(extras[i]);
            if (scan.timed && !holds(h, seconds(scan.first), identify(scan.machine)))
                at = placeof(h, seconds(scan.first));
        }
        (at >= 0 ? late : rest).push_back(Placed{extras[i], at});
    }
    std::stable_sort(late.begin(), late.end(), [](const Placed &a, const Placed &b) { return a.at < b.at; });
    late.insert(late.end(), rest.begin(), rest.end());
    return late;
}
