// Arbitrary lines through the line rules. The first byte picks the offset
// and where to renumber; the rest is the line, NUL bytes and all.

#include "lines.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Prints which invariant broke and aborts, so the fuzzer records the input as a crash.
static void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

static bool isspacebyte(char c)
{
    // Matches space and the bytes tab through carriage return, the set isspace uses in the C
    // locale, without depending on the locale or on the sign of char.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The number syntax, checked on its own: blanks, a sign, then only digits.
static bool numbersyntax(const char *s, size_t n)
{
    size_t i = 0;
    while (i < n && isspacebyte(s[i]))
        i++;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        i++;
    // Blanks or a sign with no digits after them, or an empty string, are not a number.
    if (i == n)
        return false;
    for (; i < n; i++)
        if (!isdigitbyte(s[i]))
            return false;
    return true;
}

static void checkfindstamp(const char *s, size_t n)
{
    long j = findstamp(s, n);
    // The bound k + 2 < n keeps all three reads of comma, T and digit inside the line.
    auto fits = [&](size_t k) { return k + 2 < n && s[k] == ',' && s[k + 1] == 'T' && isdigitbyte(s[k + 2]); };
    if (j >= 0) {
        check(j >= 2 && j <= 15, "findstamp answers inside the window");
        check(fits(static_cast<size_t>(j)), "findstamp's answer is a stamp");
    }
    // With no stamp, every start from 2 to 15 is scanned to prove none fits; with one at j = 5,
    // only starts 2, 3 and 4 are.
    size_t upto = j >= 0 ? static_cast<size_t>(j) : 16;
    for (size_t k = 2; k < upto; k++)
        check(!fits(k), "findstamp gives the leftmost stamp");
}

static void checkrenumber(const char *s, size_t n, size_t p, long long lastzzzz)
{
    // An arbitrary start value, so an unchanged number shows that renumber left it alone.
    long long before = 77;
    long long number = before;
    Rewrite w = renumber(s, n, p, lastzzzz, number);
    check(p + w.used <= n, "renumber consumes bytes of the line only");
    if (w.used == 0) {
        check(number == before, "without a number, the last one stays");
    } else {
        check(numbersyntax(s + p, w.used), "renumber consumes one number");
        check(p + w.used == n || !isdigitbyte(s[p + w.used]), "renumber consumes all the digits");
        std::string digits(s + p, w.used);
        // Only texts of up to 17 characters are compared, since those always fit in long long and
        // strtoll cannot clamp them.
        if (w.used < 18) {
            long long parsed = std::strtoll(digits.c_str(), nullptr, 10);
            check(number == parsed, "renumber reads the number strtoll reads");
        }
    }
    std::string text(w.text, w.len);
    check(std::strtoll(text.c_str(), nullptr, 10) == sum(lastzzzz, number), "the new stamp is the sum");
    check(text.size() >= 4, "the new stamp has at least four characters");

    // The rewritten line: only the consumed characters changed.
    std::string line(s, n);
    // Splices the new stamp over the consumed bytes; the two compares then check the prefix and
    // the suffix around it.
    std::string out = line.substr(0, p) + text + line.substr(p + w.used);
    check(out.compare(0, p, line, 0, p) == 0, "bytes before the stamp stay");
    check(out.compare(p + text.size(), std::string::npos, line, p + w.used) == 0, "bytes after the stamp stay");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte's low three bits pick one of these eight offsets; its remaining bits pick a
    // renumber position below.
    static const long long offsets[] = {0, 1, 120, 9999, -5, stampmax, -stampmax, 2147483647};
    long long lastzzzz = offsets[data[0] % 8];
    // An exact-size copy, so that reading past the line's end is caught.
    size_t n = size - 1;
    // At least one byte is allocated even for an empty line; copying zero bytes then copies
    // nothing.
    char *s = static_cast<char *>(std::malloc(n ? n : 1));
    std::memcpy(s, data + 1, n);

    bool zzzz = iszzzz(s, n);
    check(zzzz == (n >= 6 && std::memcmp(s, "ZZZZ,T", 6) == 0), "ZZZZ test");
    bool count = iscount(s, n);
    check(count == (n >= 14 && std::memcmp(s, "AAA,snapshots,", 14) == 0), "count test");
    checkfindstamp(s, n);
    long j = findstamp(s, n);
    if (j >= 0)
        checkrenumber(s, n, static_cast<size_t>(j) + 2, lastzzzz);
    if (zzzz)
        checkrenumber(s, n, 6, lastzzzz);
    // data[0] / 8 gives 0 to 31, reduced modulo n + 1 so the end of the line is also tried; for
    // data[0] = 200 and n = 10, 25 % 11 = 3.
    checkrenumber(s, n, (data[0] / 8) % (n + 1), lastzzzz);

    // The 14-byte prefix, a number of up to 20 characters and the newline fit in 48 bytes.
    char line[48];
    size_t len = countline(lastzzzz, line);
    check(std::string(line, len) == "AAA,snapshots," + std::to_string(lastzzzz) + "\n", "count line");
    std::free(s);
    return 0;
}
