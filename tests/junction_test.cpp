// What is said where one capture meets the next: the configuration compared
// line by line, gaps, another interval, another machine under the same name.

#include "harness.h"

#include <gtest/gtest.h>

namespace {

std::string zzzz(int n, const std::string &when)
{
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "T%04d", n);
    return std::string("ZZZZ,") + stamp + "," + when + "\n";
}

std::string cpu(int n)
{
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "T%04d", n);
    return std::string("CPU,") + stamp + ",1.0\n";
}

// A capture of two snapshots at the given times ("HH:MM:SS,DD-MON-YYYY").
std::string capture(const std::string &header, const std::string &first, const std::string &second)
{
    return header + zzzz(1, first) + cpu(1) + zzzz(2, second) + cpu(2);
}

const std::string cpuline = "CPU,CPU Total,User%,Sys%\n";

std::string head(const std::string &host = "alpha", const std::string &interval = "60",
                 const std::string &cpus = "4", const std::string &os = "Linux 6.1")
{
    return "AAA,host," + host + "\nAAA,interval," + interval + "\nAAA,snapshots,2\nAAA,cpus," + cpus +
           "\nAAA,OS," + os + "\n" + cpuline;
}

const std::string columns =
    " differently; the configuration may have changed between them and those columns may not line up\n";

} // namespace

TEST(Junction, HeaderLinesComparedWithoutTrailingCommasOrCarriageReturn)
{
    const std::string data = zzzz(1, "10:00:00,01-JAN-2026") + cpu(1) + zzzz(2, "10:01:00,01-JAN-2026") + cpu(2);
    const std::string later = zzzz(1, "10:02:00,01-JAN-2026") + cpu(1);
    struct Case {
        const char *name;
        std::string aline, bline;
        std::string err;
    } cases[] = {
        {"trailing commas", "CPU,CPU Total,User%,Sys%\n", "CPU,CPU Total,User%,Sys%,,,\n", ""},
        {"trailing commas and a carriage return", "CPU,CPU Total,User%,Sys%,\n", "CPU,CPU Total,User%,Sys%,,\r\n",
         ""},
        {"another column after a trailing comma", "CPU,CPU Total,User%,Sys%,\n", "CPU,CPU Total,User%,Sys%,Wait%\n",
         "warning: the captures describe CPU" + columns},
        {"an empty field within the line", "CPU,CPU Total,User%,Sys%\n", "CPU,CPU Total,User%,,Sys%\n",
         "warning: the captures describe CPU" + columns},
    };
    for (const Case &c : cases) {
        Sandbox box;
        box.write("a.elvo", "AAA,snapshots,2\n" + c.aline + data);
        box.write("b.elvo", "AAA,snapshots,1\n" + c.bline + later);
        Result r = run(box, {"a.elvo", "b.elvo"});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_NE(r.out.find("ZZZZ,T0003,10:02:00"), std::string::npos) << c.name;
    }
}
