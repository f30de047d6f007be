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

void spanzzzz(Spans &s, const Snaptime &t)
{
    long long at = seconds(t);
    if (!s.open)
        s.current.first = at;
    s.current.last = at;
    s.open = true;
}

void spanfrom(Spans &s, const Snaptime &t)
{
    if (!s.open)
        spanzzzz(s, t);
}

void closespan(Spans &s)
{
    if (s.open)
        s.done.push_back(s.current);
    s.open = false;
}

bool covered(const Spans &s, const Snaptime &t)
{
    long long at = seconds(t);
    for (const Spans::Span &span : s.done)
        if (at >= span.first && at <= span.last)
            return true;
    return false;
}

// The time of the first ZZZZ line that has one, among the whole lines in
// [p, p + n); returns the bytes of whole lines looked at.
static size_t findtime(const char *p, size_t n, bool &found, Snaptime &t)
{
    size_t used = 0;
    while (!found) {
        const char *nl = static_cast<const char *>(std::memchr(p + used, '\n', n - used));
        if (!nl)
            break;
        size_t len = static_cast<size_t>(nl - (p + used)) + 1;
        found = iszzzz(p + used, len) && snapshottime(p + used, len, t);
        used += len;
    }
    return used;
}

// Reads the input's head, as far as its first timed snapshot.
static bool firsttime(const char *path, Snaptime &t)
{
    Source src;
    opensource(src, path, "failed to open input file for reading", false);
    refuseinterrupted(src.fd, path);
    const Texts texts{"failed to read input file", path, nullptr};
    const size_t size = 1 << 16;
    std::unique_ptr<char[]> buf(new char[size]);
    size_t len = 0;
    long long total = 0;
    bool found = false, skipping = false;
    while (!found && total < headlimit) {
        size_t got = readsource(src, buf.get() + len, size - len, texts);
        total += static_cast<long long>(got);
        len += got;
        if (got == 0) {
            // The last line, without a newline.
            found = !skipping && len > 0 && iszzzz(buf.get(), len) && snapshottime(buf.get(), len, t);
            break;
        }
        size_t from = 0;
        if (skipping) {
            // The rest of a line longer than the buffer.
            const char *nl = static_cast<const char *>(std::memchr(buf.get(), '\n', len));
            if (!nl) {
                len = 0;
                continue;
            }
            from = static_cast<size_t>(nl - buf.get()) + 1;
            skipping = false;
        }
        from += findtime(buf.get() + from, len - from, found, t);
        if (found)
            break;
        if (from == 0 && len == size) {
            // A line that fills the buffer: its first bytes tell what it is.
            found = iszzzz(buf.get(), len) && snapshottime(buf.get(), len, t);
            skipping = true;
            len = 0;
            continue;
        }
        std::memmove(buf.get(), buf.get() + from, len - from);
        len -= from;
    }
    closesource(src);
    return found;
}

void refuseunsortable(char *const *paths, int n)
{
    for (int i = 0; i < n; i++) {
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
        Snaptime t;
        bool timed = firsttime(paths[i], t);
        if (timed || groups.empty())
            groups.push_back(Group{timed ? seconds(t) : 0, timed, {}});
        groups.back().members.push_back(paths[i]);
    }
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
