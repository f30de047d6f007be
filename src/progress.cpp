// The progress line on standard error (see progress.h).
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long long second = 1000000000;
constexpr long long redraw = second / 4;
constexpr int maxwidth = 255;

struct Progress {
    bool on = false;             // standard error is a terminal, and writing to it works
    bool stdoutterminal = false;
    bool quiet = false;          // merged data are going to the terminal
    int width = 80;              // of the terminal, less one column
    long long start = 0;         // when the run started
    long long inputstart = 0;
    long long lastdraw = 0;
    char label[128] = "";
    long long size = -1;         // of the input's file, when known
    long long done = 0;
    long long raw = 0;
    int shown = 0;               // columns the line covers on the screen
};

Progress p;

long long now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * second + t.tv_nsec;
}

// A failed write to the terminal turns the line off for the rest of the run;
// the merge itself does not depend on it.
void say(const char *s, size_t n)
{
    while (n > 0) {
        ssize_t w = write(2, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            p.on = false;
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void draw(long long t)
{
    double elapsed = static_cast<double>(t - p.inputstart) / static_cast<double>(second);
    double rate = elapsed > 0 ? static_cast<double>(p.done) / 1e6 / elapsed : 0;
    char line[maxwidth + 2];
    char percent[32] = "";
    if (p.size > 0)
        std::snprintf(percent, sizeof percent, ", %lld%%", std::min(p.raw * 100 / p.size, 100LL));
    int n = std::snprintf(line + 1, sizeof line - 1, "reading %s: %.1f MB%s, %.0f MB/s", p.label,
                          static_cast<double>(p.done) / 1e6, percent, rate);
    n = std::clamp(n, 0, p.width);
    line[0] = '\r';
    // Blanks over what a longer earlier line left; it fits, as shown <= width.
    size_t len = static_cast<size_t>(n) + 1;
    if (p.shown > n) {
        std::memset(line + len, ' ', static_cast<size_t>(p.shown - n));
        len += static_cast<size_t>(p.shown - n);
    }
    say(line, len);
    p.shown = std::max(p.shown, n);
    p.lastdraw = t;
}

} // namespace

void progressoff()
{
    progressclear();
    p.on = false;
}

void progressinit()
{
    p.on = isatty(2);
    if (!p.on)
        return;
    p.stdoutterminal = isatty(1);
    struct winsize ws;
    if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
        p.width = std::min(static_cast<int>(ws.ws_col) - 1, maxwidth);
    p.start = now();
}

void progressinput(const char *label, int fd, bool tostdout)
{
    if (!p.on || p.quiet)
        return;
    progressclear();
    if (tostdout && p.stdoutterminal) {
        p.quiet = true;
        return;
    }
    // The line must stay one line whatever the name holds.
    size_t i = 0;
    for (; label[i] && i + 1 < sizeof p.label; i++)
        p.label[i] = static_cast<unsigned char>(label[i]) < ' ' ? '?' : label[i];
    p.label[i] = '\0';
    struct stat st;
    p.size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
    p.done = p.raw = 0;
    p.inputstart = now();
}

void progressread(size_t n, long long raw)
{
    if (!p.on || p.quiet)
        return;
    p.done += static_cast<long long>(n);
    p.raw = raw < 0 ? p.done : raw;
    long long t = now();
    // An input read for less than a moment has no rate worth showing yet.
    if (t - p.start > second && t - p.inputstart >= redraw && (p.shown == 0 || t - p.lastdraw >= redraw))
        draw(t);
}

void progressclear()
{
    if (!p.on || p.shown == 0)
        return;
    char out[maxwidth + 2];
    out[0] = '\r';
    std::memset(out + 1, ' ', static_cast<size_t>(p.shown));
    out[p.shown + 1] = '\r';
    say(out, static_cast<size_t>(p.shown) + 2);
    p.shown = 0;
}
