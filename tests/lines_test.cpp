/*
 * Unit tests for the byte-level line helpers. They cover spotting snapshot marker and count lines,
 * finding the stamp field, rewriting a stamp's digits with an offset, formatting stamps and count
 * lines, and parsing and ordering snapshot times. Every helper is given a pointer and a length,
 * never a C string. The tables therefore include lines without a newline, embedded NUL bytes and
 * buffers cut short. findstamp returns the index of the comma before "T", and the tests pass that
 * index plus two to renumber as the place where the digits start.
 */
#include "lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace std::string_literals;

// Both checks look only at a prefix. A marker needs "ZZZZ,T" in upper case, even with no digits
// after it. A count line needs "AAA,snapshots," with its comma, even with nothing after it.
TEST(LineKinds, ZzzzAndCountLines)
{
    struct Case {
        std::string line;
        bool zzzz;
        bool count;
    } cases[] = {
        {"ZZZZ,T0005,a\n", true, false},
        {"ZZZZ,T\n", true, false},
        {"ZZZZ,T", true, false},
        {"ZZZZ,", false, false},
        {"zzzz,T0005,a\n", false, false},
        {"ZZZZ,X0005,a\n", false, false},
        {"AAA,snapshots,245\r\n", false, true},
        {"AAA,snapshots,", false, true},
        {"AAA,snapshot,245\n", false, false},
        {"AAA,snapshots", false, false},
        {"AAA,note,merged file a starts here\n", false, false},
        {"\n", false, false},
        {"", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(iszzzz(c.line.data(), c.line.size()), c.zzzz) << c.line;
        EXPECT_EQ(iscount(c.line.data(), c.line.size()), c.count) << c.line;
    }
}

// The result is the index of the comma before "T" followed by a digit. That comma must fall at
// index 2 to 15: "A," is too early and a 16-letter first field is too late. Earlier fields are
// skipped, as in "ABC,Tx,DEF,T0002" giving 10, and the first match wins, as in "ABC,T1,T2" giving
// 3.
TEST(FindStamp, WindowFromTwoToFifteen)
{
    struct Case {
        std::string line;
        long j;
    } cases[] = {
        {"ABC,T0002,x\n", 3},
        {"AB,T0002,x\n", 2},
        {"VM,T0001,5\n", 2},
        {"A,T0002,x\n", -1},
        {",T0002\n", -1},
        {"ABC,1234567,T0002,x\n", 11},
        {"ABC,12345678,T0002,x\n", 12},
        {"DISKWRITESERV,T0001,1\n", 13},
        {"TOP,32571428,T0001,x\n", 12},
        {"ABCDEFGHIJKLMNO,T0001\n", 15},
        {"ABCDEFGHIJKLMNOP,T0001\n", -1},
        {"ABC,T,x\n", -1},
        {"ABC,Tx,DEF,T0002,x\n", 10},
        {"ABC,T1,T2\n", 3},
        {"ABC,T", -1},
        {"ABC,T9", 3},
        {"\n", -1},
        {"", -1},
        {"AB\0,T0002\n"s, 3},
        {"AB,t0002\n", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(findstamp(c.line.data(), c.line.size()), c.j) << c.line;
}

TEST(FindStamp, LooksOnlyAtTheBytesGiven)
{
    std::string buffer = "ABC,T0002,x\n";
    // A length of 5 ends right after "T", before any digit, so there is no stamp. One more byte
    // brings in the '0' and gives 3.
    EXPECT_EQ(findstamp(buffer.data(), 5), -1);
    EXPECT_EQ(findstamp(buffer.data(), 6), 3);
}

// Splices renumber's output into the line: the bytes before p, then w.len bytes of w.text, then
// everything after the w.used bytes that were read.
static std::string apply(const std::string &line, size_t p, long long lastzzzz, long long &number)
{
    Rewrite w = renumber(line.data(), line.size(), p, lastzzzz, number);
    return line.substr(0, p) + std::string(w.text, w.len) + line.substr(p + w.used);
}

// The digits read at p are stored in number, and lastzzzz plus that value is written back with at
// least four digits. For example, T0002 with 120 gives "0122" and number 2. With no digits, as in
// "T", "Tx", "T-" or "T ", the number held before is kept: 7 plus 120 gives 0127, and the unread
// bytes stay in place. Blanks and a sign in front of digits are read, so " \t+3" plus 10 gives
// 0013. A NUL byte stops the digits.
TEST(Renumber, ReplacesExactlyTheNumberRead)
{
    struct Case {
        std::string line;
        size_t p;
        long long lastzzzz;
        long long before;
        std::string want;
        long long after;
    } cases[] = {
        {"ABC,T0002,x\n", 5, 120, 0, "ABC,T0122,x\n", 2},
        {"ZZZZ,T0001,a\n", 6, 120, 0, "ZZZZ,T0121,a\n", 1},
        {"ABC,T9999,x\n", 5, 1, 0, "ABC,T10000,x\n", 9999},
        {"ABC,T5,x\n", 5, 120, 0, "ABC,T0125,x\n", 5},
        {"ABC,T0002\n", 5, 120, 0, "ABC,T0122\n", 2},
        {"ABC,T0002\r\n", 5, 120, 0, "ABC,T0122\r\n", 2},
        {"ABC,T0002", 5, 120, 0, "ABC,T0122", 2},
        {"ABC,T000000007,x\n", 5, 3, 0, "ABC,T0010,x\n", 7},
        {"ZZZZ,T\n", 6, 120, 7, "ZZZZ,T0127\n", 7},
        {"ZZZZ,T", 6, 120, 7, "ZZZZ,T0127", 7},
        {"ZZZZ,Tx,a\n", 6, 5, 0, "ZZZZ,T0005x,a\n", 0},
        {"ZZZZ,T-\n", 6, 5, 2, "ZZZZ,T0007-\n", 2},
        {"ZZZZ,T \t+3,a\n", 6, 10, 0, "ZZZZ,T0013,a\n", 3},
        {"ZZZZ,T-3,a\n", 6, 1, 0, "ZZZZ,T-002,a\n", -3},
        {"ZZZZ,T \n", 6, 1, 4, "ZZZZ,T0005 \n", 4},
        {"ABC,T12\0x\n"s, 5, 1, 0, "ABC,T0013\0x\n"s, 12},
    };
    for (const Case &c : cases) {
        long long number = c.before;
        EXPECT_EQ(apply(c.line, c.p, c.lastzzzz, number), c.want) << c.line;
        EXPECT_EQ(number, c.after) << c.line;
    }
}

// Too many digits clamp to stampmax, and so does a sum past it: stampmax plus stampmax is written
// as 18 nines. The third case adds 2147483648 and 2147483647 to get 4294967295, which fits only in
// a type wider than 32 bits.
TEST(Renumber, HugeNumbersSaturateInsteadOfOverflowing)
{
    long long number = 0;
    std::string line = "ABC,T99999999999999999999999999,x\n";
    EXPECT_EQ(apply(line, 5, stampmax, number), "ABC,T999999999999999999,x\n");
    EXPECT_EQ(number, stampmax);

    number = 0;
    EXPECT_EQ(apply("ZZZZ,T-99999999999999999999999,a\n", 6, -stampmax, number),
              "ZZZZ,T-999999999999999999,a\n");
    EXPECT_EQ(number, -stampmax);

    number = 0;
    EXPECT_EQ(apply("ABC,T2147483648,x\n", 5, 2147483647, number), "ABC,T4294967295,x\n");
}

TEST(Renumber, OpenWhenTheDigitsReachTheEndOfTheBytesGiven)
{
    long long number = 0;
    std::string line = "ABC,T0002";
    Rewrite w = renumber(line.data(), line.size(), 5, 0, number);
    // The digits run to the last byte given, so the number may go on beyond it; all four digits
    // are still counted as used. With a comma after the digits, the number is known to be
    // complete.
    EXPECT_TRUE(w.open);
    EXPECT_EQ(w.used, 4u);
    line = "ABC,T0002,";
    w = renumber(line.data(), line.size(), 5, 0, number);
    EXPECT_FALSE(w.open);
}

TEST(FormatStamp, AtLeastFourCharactersLikePrintf)
{
    for (long long v : {0LL, 5LL, 42LL, 999LL, 9999LL, 10000LL, 123456LL, -1LL, -3LL, -99LL, -999LL, -1000LL,
                        stampmax, -stampmax}) {
        // A buffer of stampdigits bytes must hold even -stampmax. The output matches "%04lld", so
        // -3 becomes "-003" and 10000 keeps its five digits.
        char want[32], got[stampdigits];
        std::snprintf(want, sizeof want, "%04lld", v);
        EXPECT_EQ(std::string(got, formatstamp(v, got)), want) << v;
    }
}

TEST(CountLine, PlainDecimalAndOneNewline)
{
    // Count lines have no padding and end in one newline. The longest, the one for -stampmax,
    // takes 34 of these 48 bytes.
    char out[48];
    EXPECT_EQ(std::string(out, countline(245, out)), "AAA,snapshots,245\n");
    EXPECT_EQ(std::string(out, countline(5000000000LL, out)), "AAA,snapshots,5000000000\n");
    EXPECT_EQ(std::string(out, countline(-stampmax, out)), "AAA,snapshots,-999999999999999999\n");
}

// The third and fourth fields must be a time with two-digit hours (0 to 23), minutes and seconds
// under 60, and a date DD-Mon-YYYY with the day from 01 to 31, a three-letter month in any case
// and four year digits. Later fields are ignored. text joins the two fields with a space and keeps
// the month as written.
TEST(SnapshotTime, TimeAndDateOfAZzzzLine)
{
    struct Case {
        std::string line;
        bool ok;
        std::string text;
    } cases[] = {
        {"ZZZZ,T0001,10:00:01,01-JAN-2026\n", true, "10:00:01 01-JAN-2026"},
        {"ZZZZ,T0001,10:00:01,01-jan-2026\r\n", true, "10:00:01 01-jan-2026"},
        {"ZZZZ,T12345,23:59:59,31-Dec-1999", true, "23:59:59 31-Dec-1999"},
        {"ZZZZ,T0001,10:00:01,01-JAN-2026,extra\n", true, "10:00:01 01-JAN-2026"},
        {"ZZZZ,T0001,10:00:01\n", false, ""},
        {"ZZZZ,T0001,10:00:01,\n", false, ""},
        {"ZZZZ,T0001,24:00:00,01-JAN-2026\n", false, ""},
        {"ZZZZ,T0001,10:60:00,01-JAN-2026\n", false, ""},
        {"ZZZZ,T0001,10:00:00,32-JAN-2026\n", false, ""},
        {"ZZZZ,T0001,10:00:00,00-JAN-2026\n", false, ""},
        {"ZZZZ,T0001,10:00:00,01-JUX-2026\n", false, ""},
        {"ZZZZ,T0001,10:00:00,01-JAN-26\n", false, ""},
        {"ZZZZ,T0001,10:00:00,01-JAN-20261\n", false, ""},
        {"ZZZZ,T0001,1:00:00,01-JAN-2026\n", false, ""},
        {"ZZZZ,T0001,10-00-00,01-JAN-2026\n", false, ""},
        {"ZZZZ,T0001\n", false, ""},
        {"ZZZZ,T", false, ""},
    };
    for (const Case &c : cases) {
        Snaptime t{};
        EXPECT_EQ(snapshottime(c.line.data(), c.line.size(), t), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(std::string(t.text), c.text) << c.line;
        }
    }
}

TEST(SnapshotTime, OrderByDateThenTime)
{
    auto at = [](const std::string &when) {
        std::string line = "ZZZZ,T0001," + when + "\n";
        Snaptime t{};
        EXPECT_TRUE(snapshottime(line.data(), line.size(), t)) << when;
        return t;
    };
    // The date is compared before the time, and months are matched regardless of case: 10:00 on
    // 02-JAN is after 11:00 on 01-JAN, and "Jan" equals "JAN".
    EXPECT_LT(comparetimes(at("23:59:59,31-DEC-2025"), at("00:00:00,01-JAN-2026")), 0);
    EXPECT_LT(comparetimes(at("10:00:00,28-FEB-2026"), at("09:00:00,01-MAR-2026")), 0);
    EXPECT_LT(comparetimes(at("10:00:00,01-JAN-2026"), at("10:00:01,01-jan-2026")), 0);
    EXPECT_EQ(comparetimes(at("10:00:00,01-Jan-2026"), at("10:00:00,01-JAN-2026")), 0);
    EXPECT_GT(comparetimes(at("10:00:00,02-JAN-2026"), at("11:00:00,01-JAN-2026")), 0);
}
