// The line rules: line kinds, numbers in stamps and their rewrite, and the
// snapshot times of ZZZZ lines (see lines.h).
#include "lines.h"

#include <cstdio>
#include <cstring>

// A ZZZZ line is known by its first six bytes, the comma and the T of its stamp among them, so a
// line shorter than six bytes never is one.
bool iszzzz(const char *s, size_t n)
{
    return n >= 6 && std::memcmp(s, "ZZZZ,T", 6) == 0;
}

bool iscount(const char *s, size_t n)
{
    return n >= 14 && std::memcmp(s, "AAA,snapshots,", 14) == 0;
}

bool isdigitbyte(char c)
{
    return c >= '0' && c <= '9';
}

// The stamp field is a comma, a T and a digit, looked for only from byte 2 to byte 15 and only
// where the digit lies inside the n bytes: "ZZZZ,T0001" gives 4.
long findstamp(const char *s, size_t n)
{
    for (size_t j = 2; j <= 15 && j + 2 < n; j++)
        if (s[j] == ',' && s[j + 1] == 'T' && isdigitbyte(s[j + 2]))
            return static_cast<long>(j);
    return -1;
}

static bool isspacebyte(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Saturates: once the digits would pass stampmax the magnitude is held at stampmax, and every
// later digit leaves it there.
long long adddigit(long long mag, char digit)
{
    if (mag > (stampmax - (digit - '0')) / 10)
        return stampmax;
    return mag * 10 + (digit - '0');
}

// Returns the bytes used (leading space and sign included), the sign, the magnitude and whether
// the digits ran to the end of the given bytes, so that more may follow beyond them: " -12,x"
// gives used 4, negative, 12, not open. No digit gives used 0.
Number readnumber(const char *s, size_t n)
{
    size_t i = 0;
    while (i < n && isspacebyte(s[i]))
        i++;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    if (i == n || !isdigitbyte(s[i]))
        return {0, false, 0, false};
    long long mag = 0;
    while (i < n && isdigitbyte(s[i]))
        mag = adddigit(mag, s[i++]);
    return {i, neg, mag, i == n};
}

long long value(const Number &num)
{
    return num.neg ? -num.mag : num.mag;
}

// Both operands lie within ±stampmax, so the sum fits; it is clamped back so
// that a total can itself be summed again.
long long sum(long long a, long long b)
{
    long long s = a + b;
    return s > stampmax ? stampmax : s < -stampmax ? -stampmax : s;
}

// The same text as "%04lld", without a trip through stdio for every line.
size_t formatstamp(long long v, char *out)
{
    // Negated through unsigned, so that the least long long does not overflow.
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char digits[stampdigits];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u > 0);
    size_t k = 0;
    if (v < 0)
        out[k++] = '-';
    // The sign counts in the width of four, as with printf: -5 is "-005", 42 is "0042", 12345
    // stays whole.
    for (size_t width = n + k; width < 4; width++)
        out[k++] = '0';
    while (n > 0)
        out[k++] = digits[--n];
    return k;
}

// A number read at p becomes the line's number; with none, the last number carries on. With
// lastzzzz 100 and "0003" at p, number is 3, used 4 and the text 0103.
Rewrite renumber(const char *s, size_t n, size_t p, long long lastzzzz, long long &number)
{
    Rewrite r{};
    if (p <= n) {
        Number num = readnumber(s + p, n - p);
        if (num.used > 0)
            number = value(num);
        r.used = num.used;
        r.open = num.open;
    }
    r.len = formatstamp(sum(lastzzzz, number), r.text);
    return r;
}

// 14 bytes of prefix, at most 20 of a long long and the newline come to 35, so the 48 bytes out
// must hold always suffice.
size_t countline(long long total, char *out)
{
    return static_cast<size_t>(std::snprintf(out, 48, "AAA,snapshots,%lld\n", total));
}

// Reads exactly `width` digits; -1 when they are not all digits.
static int digitsat(const char *s, int width)
{
    int v = 0;
    for (int i = 0; i < width; i++) {
        if (!isdigitbyte(s[i]))
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

static int monthof(const char *s)
{
    // The first three bytes, upper-cased, are matched against the names in order; 0 when none
    // matches, which snapshottime refuses.
    static const char months[] = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
    char up[3];
    for (int i = 0; i < 3; i++)
        up[i] = s[i] >= 'a' && s[i] <= 'z' ? static_cast<char>(s[i] - 'a' + 'A') : s[i];
    for (int m = 0; m < 12; m++)
        if (std::memcmp(months + 3 * m, up, 3) == 0)
            return m + 1;
    return 0;
}

bool snapshottime(const char *s, size_t n, Snaptime &t)
{
    // Past "ZZZZ," and the stamp field: "HH:MM:SS,DD-MON-YYYY" and the end
    // of the line or of the field.
    const char *end = s + n;
    // The search starts past "ZZZZ," for the comma that ends the stamp field; 21 is that comma and
    // the 20 bytes of time and date, so every fixed offset below stays inside the line.
    const char *p = static_cast<const char *>(std::memchr(s + 5, ',', n > 5 ? n - 5 : 0));
    if (!p || end - p < 21)
        return false;
    p++;
    if (p[2] != ':' || p[5] != ':' || p[8] != ',' || p[11] != '-' || p[15] != '-')
        return false;
    t.hour = digitsat(p, 2);
    t.minute = digitsat(p + 3, 2);
    t.second = digitsat(p + 6, 2);
    t.day = digitsat(p + 9, 2);
    t.month = monthof(p + 12);
    t.year = digitsat(p + 16, 4);
    const char *after = p + 20;
    if (after < end && *after != ',' && *after != '\n' && *after != '\r')
        return false;
    // A second of 60 is let through for a leap second.
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 60 || t.day < 1 ||
        t.day > 31 || t.month == 0 || t.year < 0)
        return false;
    // The text is the time and date with a space for the comma, NUL-ended: 21 bytes.
    std::memcpy(t.text, p, 8);
    t.text[8] = ' ';
    std::memcpy(t.text + 9, p + 9, 11);
    t.text[20] = '\0';
    return true;
}

int comparetimes(const Snaptime &a, const Snaptime &b)
{
    // Year first down to second, the month as its number, so the order is that of time.
    const int x[] = {a.year, a.month, a.day, a.hour, a.minute, a.second};
    const int y[] = {b.year, b.month, b.day, b.hour, b.minute, b.second};
    for (int i = 0; i < 6; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

// A January date counts as month 10 of the year before: y is year - 1 and doy is 306 + day - 1;
// March gives doy day - 1. The y - 399 makes the division by 400 round down for negative years.
long long seconds(const Snaptime &t)
{
    // Days from the civil date, counting years from March so that the leap
    // day comes last.
    long long y = t.year - (t.month <= 2);
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = era * 146097 + doe - 719468;
    return ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

std::string timetext(long long s)
{
    // The civil date from the days, the inverse of seconds().
    long long days = (s >= 0 ? s : s - 86399) / 86400, t = s - days * 86400;
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    // mp 0 to 9 are March to December and 10 and 11 January and February, which belong to the next
    // year.
    long long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2);
    static const char months[] = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld %02lld-%.3s-%04lld", t / 3600, t / 60 % 60, t % 60, day,
                  months + 3 * (month - 1), year);
    return buf;
}

std::string shown(const char *s, size_t n)
{
    std::string t;
    t.reserve(n);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Control bytes and DEL become \xHH (a tab is \x09) and a backslash is doubled, so an
        // escape can never be read as a literal.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, c == '\\' ? "\\\\" : "\\x%02x", c);
            t += esc;
        } else {
            t += static_cast<char>(c);
        }
    }
    return t;
}

size_t trimmedlength(const char *s, size_t n)
{
    // One newline comes off, then any run of carriage returns and commas: "abc,,\r\n" keeps 3.
    if (n > 0 && s[n - 1] == '\n')
        n--;
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == ','))
        n--;
    return n;
}

// "1h05m00s": a length of time as a reader takes it in.
std::string duration(long long s)
{
    char buf[64];
    // Units above the largest nonzero one are left out and those after it take two digits: 3900
    // gives 1h05m00s.
    long long d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60;
    if (d > 0)
        std::snprintf(buf, sizeof buf, "%lldd%02lldh%02lldm%02llds", d, h, m, s % 60);
    else if (h > 0)
        std::snprintf(buf, sizeof buf, "%lldh%02lldm%02llds", h, m, s % 60);
    else if (m > 0)
        std::snprintf(buf, sizeof buf, "%lldm%02llds", m, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%llds", s);
    return buf;
}
