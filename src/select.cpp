// Selection: the option values, the kind of a line, the decision for each
// snapshot and the -v line. See select.h.

#include "select.h"

#include <algorithm>
#include <cstring>

// Named in both of readtime's messages: the one for a value of the wrong shape and the one for a
// date or time out of range.
static const char timeform[] = "YYYY-MM-DD[ HH:MM[:SS]]";

static std::string quoted(std::string_view v)
{
    return "\"" + shown(v.data(), v.size()) + "\"";
}

// Builds `out` one digit at a time, so "0907" gives 0, 9, 90, 907. It stops with false at the
// first byte that is not a digit, leaving `out` partly built. The caller must know `v` holds `from
// + width` bytes.
static bool digitsin(std::string_view v, size_t from, size_t width, int &out)
{
    out = 0;
    for (size_t i = from; i < from + width; i++) {
        if (!isdigitbyte(v[i]))
            return false;
        out = out * 10 + (v[i] - '0');
    }
    return true;
}

static int daysin(int month, int year)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years divisible by 100 are not leap years unless they are also divisible by 400.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS", a T for the
// space allowed; the time of day left out is 00:00:00.
static std::string readtime(const char *option, std::string_view v, Snaptime &t)
{
    // The length alone chooses the form: 10 for a date, 16 with hours and minutes, 19 with
    // seconds. Each later check runs only after this one passes, so no index goes past the end of
    // `v`.
    bool form = v.size() == 10 || v.size() == 16 || v.size() == 19;
    // The reset leaves any hour, minute or second that is not given at zero.
    t = Snaptime{};
    form = form && digitsin(v, 0, 4, t.year) && v[4] == '-' && digitsin(v, 5, 2, t.month) && v[7] == '-' &&
           digitsin(v, 8, 2, t.day);
    if (form && v.size() > 10)
        form = (v[10] == ' ' || v[10] == 'T') && digitsin(v, 11, 2, t.hour) && v[13] == ':' &&
               digitsin(v, 14, 2, t.minute);
    if (form && v.size() > 16)
        form = v[16] == ':' && digitsin(v, 17, 2, t.second);
    std::string what = std::string("zazovozev: ") + option + ": " + quoted(v) + " is not a ";
    if (!form)
        return what + "date and time of the form " + timeform;
    // The range test runs only on a value of the right form. The month is checked before `daysin`
    // is called, so `daysin` never indexes outside its table.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysin(t.month, t.year) || t.hour > 23 ||
        t.minute > 59 || t.second > 59)
        return what + "real date and time of the form " + timeform;
    // The value is kept exactly as typed, including a 'T', so messages quote what the user gave.
    std::memcpy(t.text, v.data(), v.size());
    t.text[v.size()] = '\0';
    return "";
}

std::string setsince(Selection &s, std::string_view value)
{
    std::string why = readtime("--since", value, s.since);
    // A bad value leaves `hassince` false, so a half-read time is never used as an end of the
    // window.
    s.hassince = why.empty();
    return why;
}

std::string setuntil(Selection &s, std::string_view value)
{
    std::string why = readtime("--until", value, s.until);
    s.hasuntil = why.empty();
    return why;
}

std::string setevery(Selection &s, std::string_view value)
{
    long long n = 0;
    for (char c : value) {
        // Any byte that is not a digit, including a sign, sets n to 0. An empty value also gives
        // 0, and `n < 1` then rejects both.
        if (!isdigitbyte(c)) {
            n = 0;
            break;
        }
        n = adddigit(n, c);
    }
    if (n < 1)
        return "zazovozev: --every: " + quoted(value) + " is not a whole number of 1 or more";
    s.every = n;
    s.everygiven = true;
    return "";
}

static std::string setkinds(Selection &s, std::string_view value, bool keep)
{
    const std::string what = std::string("zazovozev: ") + (keep ? "--keep: " : "--drop: ") + quoted(value);
    const std::string form = "a comma-separated list of record kinds such as TOP,UARG";
    std::vector<std::string_view> items;
    // Splits on commas. An empty item rejects the whole value before `s` is changed: a leading,
    // trailing or doubled comma does this, and so does an empty value ("TOP,,UARG" stops at the
    // second item).
    for (size_t at = 0;;) {
        size_t comma = value.find(',', at);
        std::string_view item = value.substr(at, comma == value.npos ? value.npos : comma - at);
        if (item.empty())
            return what + " is not " + form;
        // Only `--drop` refuses AAA and ZZZZ. `--keep` accepts them, since it keeps them anyway.
        if (!keep && (item == "AAA" || item == "ZZZZ"))
            return what + " names " + std::string(item) + ", which is always kept; give " + form;
        items.push_back(item);
        if (comma == value.npos)
            break;
        at = comma + 1;
    }
    (keep ? s.keepgiven : s.dropgiven) = true;
    // The last option given sets the mode. Giving both options is refused later, by
    // checkselection.
    s.mode = keep ? keepkinds : dropkinds;
    for (std::string_view item : items) {
        bool known = false;
        // Duplicates are skipped, so each kind is stored once, in the order it was first named.
        for (const std::string &k : s.kinds)
            known = known || k == item;
        if (known)
            continue;
        s.kinds.emplace_back(item);
        // `item` is never empty here, so `item[0]` exists. Byte 84 ('T') sets bit 20 of
        // `first[1]`.
        unsigned char b = static_cast<unsigned char>(item[0]);
        s.first[b / 64] |= 1ULL << (b % 64);
        if (item.size() > s.longest)
            s.longest = item.size();
    }
    return "";
}

std::string setdrop(Selection &s, std::string_view value)
{
    return setkinds(s, value, false);
}

std::string setkeep(Selection &s, std::string_view value)
{
    return setkinds(s, value, true);
}

std::string checkselection(const Selection &s)
{
    if (s.dropgiven && s.keepgiven)
        return "zazovozev: --drop and --keep exclude each other; give one of them";
    if (s.hassince && s.hasuntil && comparetimes(s.since, s.until) > 0)
        return std::string("zazovozev: --since \"") + s.since.text + "\" is later than --until \"" + s.until.text +
               "\"; no snapshot could be kept";
    return "";
}

bool picksnapshots(const Selection &s)
{
    // `--every 1` alone cannot drop a snapshot, so it does not count here.
    return s.hassince || s.hasuntil || s.every > 1;
}

bool selecting(const Selection &s)
{
    return picksnapshots(s) || s.everygiven || s.mode != allkinds;
}

// The length of the line's kind (see keepkind), or -1 when it is longer than
// `limit` bytes. At most limit + 2 bytes are looked at.
static long kindlength(const char *line, size_t n, size_t limit)
{
    // Looking at limit + 2 bytes is enough to see the end of a kind of exactly `limit` bytes
    // followed by "\r\n". With limit 4, for "ZZZZ\r\n" the '\n' is at index 5, which gives length
    // 4.
    size_t end = n < limit + 2 ? n : limit + 2;
    for (size_t i = 0; i < end; i++) {
        if (line[i] == ',')
            return i <= limit ? static_cast<long>(i) : -1;
        if (line[i] == '\n') {
            // A '\r' just before the '\n' is not part of the kind.
            size_t len = i > 0 && line[i - 1] == '\r' ? i - 1 : i;
            return len <= limit ? static_cast<long>(len) : -1;
        }
    }
    // No end of the kind in sight: the line ends at n, or the kind is longer
    // than the limit.
    return n <= limit ? static_cast<long>(n) : -1;
}

// Which of the named kinds the line is of, or -1.
static int namedindex(const Selection &s, const char *line, size_t n)
{
    // An empty line has the empty kind, which no option can name.
    if (n == 0)
        return -1;
    unsigned char b = static_cast<unsigned char>(line[0]);
    // The bit set by setkinds rejects most lines after one byte, before any scan for the kind.
    if (!(s.first[b / 64] >> (b % 64) & 1))
        return -1;
    // A negative length means the kind is longer than every named kind, so none can match.
    long len = kindlength(line, n, s.longest);
    if (len < 0)
        return -1;
    for (size_t i = 0; i < s.kinds.size(); i++) {
        const std::string &k = s.kinds[i];
        if (k.size() == static_cast<size_t>(len) && std::memcmp(k.data(), line, k.size()) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

static bool named(const Selection &s, const char *line, size_t n)
{
    return namedindex(s, line, n) >= 0;
}

// AAA, ZZZZ and every kind starting with BBB, which --keep always keeps.
static bool alwayskept(const char *line, size_t n)
{
    if (n >= 3 && std::memcmp(line, "BBB", 3) == 0)
        return true;
    // "BBB" matches as a prefix of any kind. AAA and ZZZZ must be the whole kind, so "AAAB" is not
    // always kept.
    if (n >= 3 && std::memcmp(line, "AAA", 3) == 0)
        return kindlength(line, n, 3) == 3;
    if (n >= 4 && std::memcmp(line, "ZZZZ", 4) == 0)
        return kindlength(line, n, 4) == 4;
    return false;
}

bool keepkind(const Selection &s, const char *line, size_t n)
{
    if (s.mode == allkinds)
        return true;
    if (s.mode == dropkinds)
        return !named(s, line, n);
    return alwayskept(line, n) || named(s, line, n);
}

static size_t slotof(const char *name, size_t len)
{
    // This is 32-bit FNV-1a. It is reduced to twice tallymax slots, so the table is never more
    // than half full.
    unsigned h = 2166136261u;
    for (size_t i = 0; i < len; i++)
        h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
    return h % (2 * tallymax);
}

// The tally entry for a kind, entered when there is room; -1 when there is
// none.
static int entry(Kindtally &t, const char *name, size_t len)
{
    const size_t nslots = 2 * tallymax;
    // The probing is linear and always ends: with at most tallymax of 2 × tallymax slots used, an
    // empty slot is always reached.
    for (size_t i = slotof(name, len);; i = (i + 1) % nslots) {
        int k = t.slots[i];
        if (k < 0) {
            // When the table is full, new kinds get -1 and fall to `other`, while kinds already
            // entered are still found.
            if (t.n == tallymax)
                return -1;
            k = t.n++;
            // Callers keep `len` below tallyname. Both of them check this: starttally and
            // countdropped.
            std::memcpy(t.name[k], name, len);
            t.len[k] = static_cast<unsigned char>(len);
            t.lines[k] = 0;
            t.slots[i] = static_cast<short>(k);
            return k;
        }
        if (t.len[k] == len && std::memcmp(t.name[k], name, len) == 0)
            return k;
    }
}

Kindtally starttally(const Selection &s)
{
    Kindtally t;
    // The memset zeroes every count. The slots are then set to -1, which marks them empty for
    // `entry`.
    std::memset(&t, 0, sizeof t);
    for (short &slot : t.slots)
        slot = -1;
    // Named kinds get the first indices, so selectreport lists them first, even with 0 lines. More
    // than tallymax named kinds leave the rest untallied.
    if (s.mode == dropkinds)
        for (const std::string &k : s.kinds)
            if (k.size() < tallyname)
                entry(t, k.data(), k.size());
    if (s.mode == keepkinds)
        t.unmet = static_cast<int>(std::min(s.kinds.size(), static_cast<size_t>(maxmet)));
    return t;
}

void countdropped(Kindtally &t, const char *line, size_t n)
{
    // A kind of tallyname bytes or more is counted as `other`.
    long len = kindlength(line, n, tallyname - 1);
    int k = len < 0 ? -1 : entry(t, line, static_cast<size_t>(len));
    if (k < 0)
        t.other++;
    else
        t.lines[k]++;
}

// Under --keep, while some named kind has not been met: the line's kind is
// noted, so that a kind no input has can be told.
static bool passnoting(const Selection &s, Kindtally &t, const char *line, size_t n)
{
    int k = namedindex(s, line, n);
    // Each named kind lowers `unmet` only the first time it is met. Kinds past maxmet are never
    // tracked.
    if (k >= 0 && k < maxmet && !(t.met[k / 64] >> (k % 64) & 1)) {
        t.met[k / 64] |= 1ULL << (k % 64);
        t.unmet--;
    }
    // This is the same decision keepkind makes under `--keep`, reusing the index already found.
    if (k >= 0 || alwayskept(line, n))
        return true;
    countdropped(t, line, n);
    return false;
}

bool passkind(const Selection &s, Kindtally &t, const char *line, size_t n)
{
    // Once every tracked kind is met, the cheaper keepkind takes over. Under `--drop` or with no
    // kinds named, `unmet` starts at 0.
    if (t.unmet > 0)
        return passnoting(s, t, line, n);
    if (keepkind(s, line, n))
        return true;
    countdropped(t, line, n);
    return false;
}

bool inwindow(const Selection &s, const Snaptime &t)
{
    return (!s.hassince || comparetimes(s.since, t) <= 0) && (!s.hasuntil || comparetimes(t, s.until) <= 0);
}

long long pick(Picker &p, const Selection &s, const Snaptime *t)
{
    p.seen++;
    if (t && !inwindow(s, *t))
        return 0;
    // The first snapshot the window keeps is kept, and then every `every`-th one. With `every` 3,
    // the window counts 0, 1, 2, 3 keep the first and the fourth.
    if (p.inwindow++ % s.every != 0)
        return 0;
    // Kept snapshots are numbered 1, 2, 3 with no gaps, whatever was dropped between them.
    return ++p.kept;
}

static std::string plural(long long n, const std::string &what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string selectreport(const Selection &s, const Picker &p, const Kindtally &t)
{
    std::string line = "Kept " + std::to_string(p.kept) + " of " + plural(p.seen, "snapshot");
    if (s.mode == allkinds)
        return line;
    line += "; dropped ";
    for (int k = 0; k < t.n; k++) {
        // Kinds met under --keep come from the files.
        std::string name = t.len[k] ? shown(t.name[k], t.len[k]) : "(empty)";
        if (k > 0)
            line += ", ";
        line += plural(t.lines[k], name + " line");
    }
    if (t.other) {
        if (t.n > 0)
            line += ", ";
        line += plural(t.other, "line") + " of other kinds";
    }
    // Under `--keep`, no line may have been dropped at all.
    if (t.n == 0 && t.other == 0)
        line += "no lines";
    return line;
}

std::vector<std::string> unmetkinds(const Selection &s, const Kindtally &t)
{
    std::vector<std::string> unmet;
    for (size_t i = 0; i < s.kinds.size(); i++) {
        const std::string &k = s.kinds[i];
        bool met = true;
        // Under `--keep`, a kind past maxmet was never tracked, so it stays counted as met.
        if (s.mode == keepkinds && i < static_cast<size_t>(maxmet))
            met = t.met[i / 64] >> (i % 64) & 1;
        // Under `--drop`, a named kind found in the tally is met only if it took at least one
        // line. A kind too long for the tally, or never entered, stays met.
        if (s.mode == dropkinds && k.size() < tallyname)
            for (int j = 0; j < t.n; j++)
                if (t.len[j] == k.size() && std::memcmp(t.name[j], k.data(), k.size()) == 0)
                    met = t.lines[j] > 0;
        if (!met)
            unmet.push_back(k);
    }
    return unmet;
}
