// Writes a synthetic elvo capture to standard output, shaped like a real one:
// a header with column descriptions, then snapshots of CPU, memory, network,
// wide per-disk lines and per-process lines.
//
//   elvogen [--size BYTES] [--disks N] [--procs N] [--seed N]
//           [--first N] [--count N] [--no-header] [--longline BYTES]
//           [--start SECONDS]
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
    uint64_t v = r.next() % 100000;
    char text[32];
    int n = std::snprintf(text, sizeof text, ",%llu.%llu", static_cast<unsigned long long>(v / 10),
                          static_cast<unsigned long long>(v % 10));
    s.append(text, static_cast<size_t>(n));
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

std::string header(const Options &o, long long snapshots)
{
    std::string s = "AAA,progname,elvo\nAAA,command,elvo -f -s 10\nAAA,version,16g\nAAA,host,benchhost\n"
                    "AAA,date,01-JAN-2026\nAAA,time,00:00:00\nAAA,interval,10\n";
    s += "AAA,snapshots," + std::to_string(snapshots) + "\n";
    s += "CPU_ALL,CPU Total benchhost,User%,Sys%,Wait%,Idle%,Busy,CPUs\n";
    s += "MEM,Memory MB benchhost,memtotal,hightotal,lowtotal,swaptotal,memfree,cached\n";
    s += "NET,Network I/O benchhost,lo-read-KB/s,eth0-read-KB/s,lo-write-KB/s,eth0-write-KB/s\n";
    for (const char *tag : disktags) {
        s += tag;
        s += ",Disk data benchhost";
        for (int d = 0; d < o.disks; d++)
            s += ",sd" + std::to_string(d);
        s += '\n';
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
    std::snprintf(zzzz, sizeof zzzz, "ZZZZ%s,%02lld:%02lld:%02lld,%02lld-JAN-2026\n", stamp, t / 3600 % 24,
                  t / 60 % 60, t % 60, 1 + t / 86400 % 31);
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
    addline(s, "MEM", stamp, 6, r);
    addline(s, "NET", stamp, 4, r);
    for (const char *tag : disktags)
        addline(s, tag, stamp, o.disks, r);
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
                             "[--count N] [--no-header] [--longline BYTES] [--start SECONDS]\n");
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
