// Selection: which snapshots and which record kinds of the merged output are
// written. The parsed options (--since, --until, --every, --drop, --keep),
// the test of a line's kind, the decision for each snapshot in output order,
// and the counts the -v line reports. Nothing here writes or exits: a bad
// option value comes back as the message to report.
#pragma once

#include "lines.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum Kindmode { allkinds, dropkinds, keepkinds };

struct Selection {
    // The window, both ends included; an end not given is open.
    bool hassince = false, hasuntil = false;
    Snaptime since{}, until{};
    // Of the snapshots the window keeps, the first and every N-th after it.
    long long every = 1;
    // --every was given, if only as 1: a selection that keeps everything is
    // still one, and may be applied to one file alone.
    bool everygiven = false;
    // The kinds named, each once, in the order given; what they mean is in
    // `mode`. Both options given is refused by checkselection.
    Kindmode mode = allkinds;
    bool dropgiven = false, keepgiven = false;
    std::vector<std::string> kinds;
    // For keepkind: bit b of first[b / 64] is set when a named kind starts
    // with byte b, and no named kind is longer than `longest`.
    unsigned long long first[4] = {};
    size_t longest = 0;
};

// Each parses one option value into s and returns "" when it is good, or the
// whole message to report (without a newline) when it is not. Given again,
// --since, --until and --every take the later value, and --drop and --keep
// add their kinds to those named before.
std::string setsince(Selection &s, std::string_view value);
std::string setuntil(Selection &s, std::string_view value);
std::string setevery(Selection &s, std::string_view value);
std::string setdrop(Selection &s, std::string_view value);
std::string setkeep(Selection &s, std::string_view value);
// The checks of the options together, once all are parsed: --since not later
// than --until, and not both --drop and --keep.
std::string checkselection(const Selection &s);

// Whether any of the options was given, even one that keeps everything:
// without them the output is the merge's own. picksnapshots: whether a
// snapshot may be dropped (a window, or --every above 1); without that, pick
// keeps every snapshot at its number.
bool selecting(const Selection &s);
bool picksnapshots(const Selection &s);

// A line's kind is the text before its first comma; a line without a comma
// is a kind of its own, the whole line less its "\n" or "\r\n" (so "\n"
// alone is of the empty kind, which no option can name). The line is given
// whole, or at least its first longest + 2 bytes. No allocation, and at most
// longest + 2 bytes are looked at.
bool keepkind(const Selection &s, const char *line, size_t n);

// The lines each dropped kind took away, for the -v line, in fixed memory:
// the first tallymax kinds met by name, the rest (and kinds longer than
// tallyname - 1 bytes) together as `other`. Under --drop the named kinds are
// entered first, in the order given, so that each is reported.
constexpr int tallymax = 64;
constexpr size_t tallyname = 32;

// Under --keep, which of the first maxmet kinds named were met.
constexpr int maxmet = 256;

struct Kindtally {
    int n;
    char name[tallymax][tallyname];
    unsigned char len[tallymax];
    long long lines[tallymax];
    long long other;
    short slots[2 * tallymax];
    unsigned long long met[maxmet / 64];
    int unmet; // named kinds not met yet, of the first maxmet
};

Kindtally starttally(const Selection &s);
void countdropped(Kindtally &t, const char *line, size_t n);
// keepkind, counting the line in t when it is dropped.
bool passkind(const Selection &s, Kindtally &t, const char *line, size_t n);

// The kinds named by --drop or --keep of which no line was met (a kind too
// long to be tallied, or past the first maxmet under --keep, counts as met).
std::vector<std::string> unmetkinds(const Selection &s, const Kindtally &t);

// The decision for each ZZZZ line in output order.
struct Picker {
    long long seen = 0;     // ZZZZ lines met
    long long inwindow = 0; // of those, the ones the window keeps
    long long kept = 0;     // of those, the ones --every keeps: the last new number
};

// Whether a readable snapshot time lies in the window.
bool inwindow(const Selection &s, const Snaptime &t);
// The next ZZZZ line's snapshot: its new number (1, 2, 3, ...) when it is
// kept, 0 when it is dropped. `t` is null when the line's time cannot be read:
// the window keeps such a snapshot, and --every counts it like any other.
long long pick(Picker &p, const Selection &s, const Snaptime *t);

// The -v line, without a newline: "Kept 120 of 8640 snapshots", then, when
// kinds were named, "; dropped 51840 TOP lines, 8640 UARG lines".
std::string selectreport(const Selection &s, const Picker &p, const Kindtally &t);
