// The reference for the selection options; see selectref.h. Written from the
// rules, not from the tool's code:
// - the lines before the first ZZZZ line stay, less the dropped kinds;
// - from there on, each ZZZZ line opens a snapshot that holds the lines up to
//   the next ZZZZ line, except that a note line standing directly before a
//   ZZZZ line opens the data of a new input instead;
// - a snapshot stays when its time lies in the window (or cannot be read)
//   and it is the first or every N-th after it of those the window keeps;
// - kept snapshots are numbered 1, 2, 3, ...; their stamps move by the new
//   number less the ZZZZ line's own;
// - an input's note line stands before its first kept snapshot, or goes;
// - every count line says how many snapshots were kept.

#include "selectref.h"

#include <cstdio>
#include <cstdlib>

static bool startswith(const std::string &s, const std::string &p)
{
    return s.compare(0, p.size(), p) == 0;
}

static std::string chomp(const std::string &line)
{
    std::string s = line;
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    if (!s.empty() && s.back() == '\r')
        s.pop_back();
    return s;
}

static std::string kindof(const std::string &line)
{
    size_t comma = line.find(',');
    return comma == std::string::npos ? chomp(line) : line.substr(0, comma);
}

static bool has(const std::vector<std::string> &v, const std::string &s)
{
    for (const std::string &x : v)
        if (x == s)
            return true;
    return false;
}

static bool kindstays(const std::string &line, const Refselect &o)
{
    std::string kind = kindof(line);
    if (!o.keep.empty())
        return kind == "AAA" || kind == "ZZZZ" || startswith(kind, "BBB") || has(o.keep, kind);
    return !has(o.drop, kind);
}

static bool isdigit(char c)
{
    return c >= '0' && c <= '9';
}

static bool alldigits(const std::string &s)
{
    for (char c : s)
        if (!isdigit(c))
            return false;
    return true;
}

// An option time as "YYYYMMDDhhmmss": its digits, padded with zeros.
static std::string optionkey(const std::string &t)
{
    std::string key;
    for (char c : t)
        if (isdigit(c))
            key += c;
    key.resize(14, '0');
    return key;
}

// The time of a ZZZZ line "ZZZZ,Tn,hh:mm:ss,DD-MON-YYYY" as
// "YYYYMMDDhhmmss"; "" when it cannot be read.
static std::string snapkey(const std::string &line)
{
    std::vector<std::string> fields;
    std::string body = line;
    if (!body.empty() && body.back() == '\n')
        body.pop_back();
    size_t at = 0;
    for (;;) {
        size_t comma = body.find(',', at);
        fields.push_back(body.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    if (fields.size() < 4)
        return "";
    const std::string &hms = fields[2];
    std::string date = fields[3];
    // A carriage return may close the date, with anything after it.
    if (date.size() > 11 && date[11] == '\r')
        date.resize(11);
    if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':' || date.size() != 11 || date[2] != '-' || date[6] != '-')
        return "";
    std::string hh = hms.substr(0, 2), mi = hms.substr(3, 2), ss = hms.substr(6, 2);
    std::string dd = date.substr(0, 2), yyyy = date.substr(7, 4);
    if (!alldigits(hh + mi + ss + dd + yyyy))
        return "";
    const char *names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    std::string mon = date.substr(3, 3);
    for (char &c : mon)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    int month = 0;
    for (int m = 0; m < 12; m++)
        if (mon == names[m])
            month = m + 1;
    if (month == 0 || std::atoi(hh.c_str()) > 23 || std::atoi(mi.c_str()) > 59 || std::atoi(ss.c_str()) > 60 ||
        std::atoi(dd.c_str()) < 1 || std::atoi(dd.c_str()) > 31)
        return "";
    char mm[3];
    std::snprintf(mm, sizeof mm, "%02d", month);
    return yyyy + mm + dd + hh + mi + ss;
}

const long long most = 999999999999999999LL;

// The digits at `at` as a number, taken as `most` when they are too many.
static long long digitsat(const std::string &s, size_t at, size_t &end)
{
    end = at;
    while (end < s.size() && isdigit(s[end]))
        end++;
    std::string digits = s.substr(at, end - at);
    while (digits.size() > 1 && digits[0] == '0')
        digits.erase(0, 1);
    return digits.size() > 18 ? most : std::atoll(digits.c_str());
}

// Where the stamp's digits start (after ",T"), or npos: the comma at byte 2
// to 15, the leftmost such.
static size_t stampat(const std::string &line)
{
    for (size_t j = 2; j <= 15 && j + 2 < line.size(); j++)
        if (line[j] == ',' && line[j + 1] == 'T' && isdigit(line[j + 2]))
            return j + 2;
    return std::string::npos;
}

static std::string moved(const std::string &line, long long shift)
{
    size_t at = stampat(line);
    if (at == std::string::npos)
        return line;
    size_t end;
    long long v = digitsat(line, at, end) + shift;
    v = v > most ? most : v < -most ? -most : v;
    char text[32];
    std::snprintf(text, sizeof text, "%04lld", v);
    return line.substr(0, at) + text + line.substr(end);
}

static bool isnote(const std::string &line)
{
    std::string s = chomp(line);
    const std::string head = "AAA,note,merged file ", tail = " starts here";
    return s.size() >= head.size() + tail.size() && startswith(s, head) &&
           s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

static bool iszzzzline(const std::string &line)
{
    return startswith(line, "ZZZZ,T");
}

struct Snap {
    int input;
    std::vector<std::string> lines; // the ZZZZ line first
    long long number;               // the ZZZZ line's own
    long long newnumber;            // 0 when dropped
};

std::string selectref(const std::string &merged, const Refselect &o)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < merged.size();) {
        size_t nl = merged.find('\n', at);
        size_t end = nl == std::string::npos ? merged.size() : nl + 1;
        lines.push_back(merged.substr(at, end - at));
        at = end;
    }
    size_t first = 0;
    while (first < lines.size() && !iszzzzline(lines[first]))
        first++;

    std::vector<std::string> notes{""}; // input 0 has its note in the header
    std::vector<Snap> snaps;
    long long lastnumber = 0;
    for (size_t i = first; i < lines.size(); i++) {
        const std::string &line = lines[i];
        if (isnote(line) && i + 1 < lines.size() && iszzzzline(lines[i + 1])) {
            notes.push_back(line);
        } else if (iszzzzline(line)) {
            size_t end;
            long long z = isdigit(line[6]) ? digitsat(line, 6, end) : lastnumber;
            snaps.push_back({static_cast<int>(notes.size()) - 1, {line}, z, 0});
            lastnumber = z;
        } else {
            snaps.back().lines.push_back(line);
        }
    }

    std::string since = o.since.empty() ? "" : optionkey(o.since);
    std::string until = o.until.empty() ? "" : optionkey(o.until);
    long long inwindow = 0, kept = 0;
    for (Snap &s : snaps) {
        std::string key = snapkey(s.lines[0]);
        bool window = key.empty() || ((since.empty() || since <= key) && (until.empty() || key <= until));
        if (window && inwindow++ % o.every == 0)
            s.newnumber = ++kept;
    }

    std::string out;
    auto put = [&](const std::string &line) {
        if (!kindstays(line, o))
            return;
        if (startswith(line, "AAA,snapshots,"))
            out += "AAA,snapshots," + std::to_string(kept) + "\n";
        else
            out += line;
    };
    for (size_t i = 0; i < first; i++)
        put(lines[i]);
    std::vector<bool> noted(notes.size(), false);
    for (const Snap &s : snaps) {
        if (s.newnumber == 0)
            continue;
        if (s.input > 0 && !noted[s.input])
            put(notes[s.input]);
        noted[s.input] = true;
        long long shift = s.newnumber - s.number;
        for (size_t k = 0; k < s.lines.size(); k++) {
            std::string line = s.lines[k];
            if (k == 0 && !isdigit(line[6]))
                line.insert(6, std::to_string(s.number));
            put(moved(line, shift));
        }
    }
    return out;
}
