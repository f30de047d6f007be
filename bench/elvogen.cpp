// Writes a synthetic elvo capture to standard output, shaped like a real one:
// a header with column descriptions, then snapshots of CPU, memory, network,
// wide per-disk lines and per-process lines.
//
//   elvogen [--size BYTES] [--disks N] [--procs N] [--seed N]
//           [--first N] [--count N] [--no-header] [--longline BYTES]
//           [--start SECONDS] [--cpus N] [--full]
//
// --cpus adds a utilisation line for each of N processors; --full adds the
// run-queue, packet, network error, file-system and disk service-time lines
// that a complete capture of a small system carries. With --cpus 4 --disks 4
// --procs 6 --full, lines average about 48 bytes and a snapshot about 1.2 kB,
// so that a 10 MiB capture holds a little under a day at one snapshot every
// 10 seconds.
//
// The number of snapshots follows from --size alone, and each snapshot's
// values from --seed and its place in the file, so the same capture can be
// written again numbered from --first, without its header, or with another
// snapshot count in its header: that is how the benchmark builds the merge's
// expected output without merging.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

namespace {

struct Options {
    long long size = 10 << 20;
    int disks = 16;
    int procs = 40;
    unsigned long long seed = 1;
    long long first = 1;
    long long count = -1;
    bool header = true;
    long long longline = 0;
    long long start = 0; // seconds after midnight of 1 January 2026 of the first snapshot
    int cpus = 0;
    bool full = false;
};

struct Rng {
    uint64_t s;
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

void addvalue(std::string &s, Rng &r)
{
    // ",I.F" with I of up to four digits, written by hand: the benchmark makes
    // hundreds of megabytes of these.
    uint64_t v = r.next() % 100000;
    char text[8];
    char *p = text + sizeof text;
    *--p = static_cast<char>('0' + v % 10);
    *--p = '.';
    v /= 10;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    *--p = ',';
    s.append(p, static_cast<size_t>(text + sizeof text - p));
}

void addline(std::string &s, const char *tag, const std::string &stamp, int values, Rng &r)
{
    s += tag;
    s += stamp;
    for (int i = 0; i < values; i++)
        addvalue(s, r);
    s += '\n';
}

const char *const disktags[] = {"DISKBUSY", "DISKREAD", "DISKWRITE", "DISKXFER", "DISKBSIZE", "DISKWRITESERV"};

// "DD-MON-YYYY" of the day that many days after 1 January 2026.
std::string dateof(long long days)
{
    static const char *const names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    long long year = 2026;
    for (;;) {
        int length = (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 366 : 365;
        if (days < length)
            break;
        days -= length;
        year++;
    }
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int lengths[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (days >= lengths[month])
        days -= lengths[month++];
    char text[64]; // room for any year the type holds
    std::snprintf(text, sizeof text, "%02lld-%s-%04lld", days + 1, names[month], year);
    return text;
}

std::string header(const Options &o, long long snapshots)
{
    std::string s = "AAA,progname,elvo\nAAA,command,elvo -f -s 10\nAAA,version,16g\nAAA,host,benchhost\n"
                    "AAA,date,01-JAN-2026\nAAA,time,00:00:00\nAAA,interval,10\n";
    s += "AAA,snapshots," + std::to_string(snapshots) + "\n";
    s += "CPU_ALL,CPU Total benchhost,User%,Sys%,Wait%,Idle%,Busy,CPUs\n";
    for (int c = 1; c <= o.cpus; c++)
        s += "CPU" + std::string(c < 10 ? "0" : "") + std::to_string(c) + ",CPU " + std::to_string(c) +
             " benchhost,User%,Sys%,Wait%,Idle%\n";
    s += "MEM,Memory MB benchhost,memtotal,hightotal,lowtotal,swaptotal,memfree,cached\n";
    s += "NET,Network I/O benchhost,lo-read-KB/s,eth0-read-KB/s,lo-write-KB/s,eth0-write-KB/s\n";
    for (const char *tag : disktags) {
        s += tag;
        s += ",Disk data benchhost";
        for (int d = 0; d < o.disks; d++)
            s += ",sd" + std::to_string(d);
        s += '\n';
    }
    if (o.full) {
        s += "DISKREADSERV,Disk read service time benchhost";
        for (int d = 0; d < o.disks; d++)
            s += ",sd" + std::to_string(d);
        s += '\n';
        s += "PROC,Processes benchhost,Runnable,Blocked,pswitch,syscall,fork,exec\n";
        s += "NETPACKET,Network packets benchhost,lo-read/s,eth0-read/s,lo-write/s,eth0-write/s\n";
        s += "NETERROR,Network errors benchhost,lo-ierrs,eth0-ierrs,lo-oerrs,eth0-oerrs,lo-collisions,"
             "eth0-collisions\n";
        s += "JFSFILE,JFS Filespace %Used benchhost,/,/home,/var,/tmp,/opt,/srv\n";
    }
    s += "VM,Paging and Virtual Memory,nr_dirty,nr_writeback,pgpgin,pgpgout\n";
    s += "TOP,+PID,Time,%CPU,%Usr,%Sys,Size,ResSet,Command\n";
    return s;
}

std::string snapshot(const Options &o, long long index, long long number)
{
    Rng r{o.seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(index) * 0xBF58476D1CE4E5B9ull + 1};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, ",T%04lld", number);
    long long t = o.start + index * 10;
    char zzzz[96];
    std::snprintf(zzzz, sizeof zzzz, "ZZZZ%s,%02lld:%02lld:%02lld,%s\n", stamp, t / 3600 % 24, t / 60 % 60, t % 60,
                  dateof(t / 86400).c_str());
    std::string s = zzzz;
    if (o.longline > 0) {
        s += "BIG";
        s += stamp;
        s += ',';
        s.append(static_cast<size_t>(o.longline), 'x');
        s += '\n';
        return s;
    }
    addline(s, "CPU_ALL", stamp, 4, r);
    for (int c = 1; c <= o.cpus; c++) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "CPU%02d", c);
        addline(s, tag, stamp, 4, r);
    }
    addline(s, "MEM", stamp, 6, r);
    addline(s, "NET", stamp, 4, r);
    for (const char *tag : disktags)
        addline(s, tag, stamp, o.disks, r);
    if (o.full) {
        addline(s, "DISKREADSERV", stamp, o.disks, r);
        addline(s, "PROC", stamp, 6, r);
        addline(s, "NETPACKET", stamp, 4, r);
        addline(s, "NETERROR", stamp, 6, r);
        addline(s, "JFSFILE", stamp, 6, r);
    }
    addline(s, "VM", stamp, 4, r);
    for (int p = 0; p < o.procs; p++) {
        // Most process ids have seven digits; every fifth one has eight.
        char pid[32];
        std::snprintf(pid, sizeof pid, "TOP,%0*d", p % 5 == 0 ? 8 : 7, 1000 + p * 37);
        addline(s, pid, stamp, 6, r);
    }
    return s;
}

bool parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--no-header") {
            o.header = false;
            continue;
        }
        if (a == "--full") {
            o.full = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        long long v = std::strtoll(argv[++i], nullptr, 10);
        if (a == "--size")
            o.size = v;
        else if (a == "--disks")
            o.disks = static_cast<int>(v);
        else if (a == "--procs")
            o.procs = static_cast<int>(v);
        else if (a == "--seed")
            o.seed = static_cast<unsigned long long>(v);
        else if (a == "--first")
            o.first = v;
        else if (a == "--count")
            o.count = v;
        else if (a == "--longline")
            o.longline = v;
        else if (a == "--start")
            o.start = v;
        else if (a == "--cpus")
            o.cpus = static_cast<int>(v);
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: elvogen [--size BYTES] [--disks N] [--procs N] [--seed N] [--first N] "
                             "[--count N] [--no-header] [--longline BYTES] [--start SECONDS] [--cpus N] [--full]\n");
        return 2;
    }
    long long per = static_cast<long long>(snapshot(o, 0, 1).size());
    long long snapshots = o.longline > 0 ? 1 : std::max(1LL, o.size / per);
    if (o.header) {
        std::string h = header(o, o.count >= 0 ? o.count : snapshots);
        std::fwrite(h.data(), 1, h.size(), stdout);
    }
    for (long long i = 0; i < snapshots; i++) {
        std::string s = snapshot(o, i, o.first + i);
        if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size())
            return 1;
    }
    if (std::fflush(stdout) != 0)
        return 1;
    std::fprintf(stderr, "%lld\n", snapshots);
    return 0;
}
