#include "lines.h"

#include <cstdio>
#include <cstring>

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

long long adddigit(long long mag, char digit)
{
    if (mag > (stampmax - (digit - '0')) / 10)
        return stampmax;
    return mag * 10 + (digit - '0');
}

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
    for (size_t width = n + k; width < 4; width++)
        out[k++] = '0';
    while (n > 0)
        out[k++] = digits[--n];
    return k;
}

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

size_t countline(long long total, char *out)
{
    return static_cast<size_t>(std::snprintf(out, 48, "AAA,snapshots,%lld\n", total));
}
