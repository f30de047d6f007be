// Two arbitrary captures through the merge run, checked against a plain
// in-memory model of what the merged capture must be. The first two bytes
// give the length of the original; the rest is split there.
//
// The run is called in process, under -a so that the result lands in the
// original file and nothing goes to standard output. When the model says the
// original has no snapshot, the run would end the process, so the built tool
// is run as a separate process instead (to standard output) and its status
// checked, and that it leaves no temp.elvo.

#include "lines.h"
#include "merge.h"
#include "record.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "merge broken: %s\n", what);
        std::abort();
    }
}

std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        size_t end = nl == std::string::npos ? s.size() : nl + 1;
        out.push_back(s.substr(at, end - at));
        at = end;
    }
    return out;
}

long long readat(const std::string &l, size_t p, long long keep)
{
    Number num = readnumber(l.data() + p, l.size() - p);
    return num.used ? value(num) : keep;
}

struct Model {
    std::string out;
    bool nosnapshots;
};

Model model(const std::string &a, const std::string &b)
{
    long long lastzzzz = 0, number = 0;
    for (const std::string &l : lines(a))
        if (iszzzz(l.data(), l.size()))
            lastzzzz = readat(l, 6, lastzzzz);
    // Under -a an original that already begins with a note line, as an
    // archive does whatever it is named now, gets no second one.
    const std::string note = "AAA,note,merged file a starts here\n", head = "AAA,note,merged file ";
    std::string temp = (a.compare(0, head.size(), head) == 0 ? "" : note) + a;
    if (lastzzzz == 0)
        return {temp, true};
    bool data = false;
    for (const std::string &l : lines(b)) {
        size_t p;
        if (!data) {
            if (!iszzzz(l.data(), l.size()))
                continue;
            data = true;
            if (!a.empty() && a.back() != '\n')
                temp += "\n";
            temp += "AAA,note,merged file b starts here\n";
            p = 6;
        } else {
            long j = findstamp(l.data(), l.size());
            if (j < 0)
                continue;
            p = static_cast<size_t>(j) + 2;
        }
        Rewrite w = renumber(l.data(), l.size(), p, lastzzzz, number);
        temp += l.substr(0, p) + std::string(w.text, w.len) + l.substr(p + w.used);
    }
    char count[48];
    std::string countline_(count, countline(sum(lastzzzz, number), count));
    std::string out;
    for (const std::string &l : lines(temp))
        out += iscount(l.data(), l.size()) ? countline_ : l;
    return {out, false};
}

void writefile(const char *name, const std::string &s)
{
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f << s;
}

std::string readfile(const char *name)
{
    std::ifstream f(name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Spawned rather than forked: a fork would copy the sanitizers' large maps.
int runtool()
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char prog[] = ZAZOVOZEV, a[] = "a", b[] = "b";
    char *argv[] = {prog, a, b, nullptr};
    pid_t pid;
    int st = 0;
    if (posix_spawn(&pid, prog, &actions, nullptr, argv, environ) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&actions);
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool startswith(const std::string &s, const char *magic, size_t n)
{
    return s.size() >= n && s.compare(0, n, magic, n) == 0;
}

// Inputs that begin with a compression format's magic bytes are not read as
// lines: gzip, xz and zstd are inflated, and tested by the process-level
// tests.
bool compressed(const std::string &s)
{
    return startswith(s, "\x1f\x8b", 2) || startswith(s, "\xfd" "7zXZ\0", 6) || startswith(s, "\x28\xb5\x2f\xfd", 4);
}

char workdir[] = "/dev/shm/zazofuzz.XXXXXX";

void removework()
{
    unlink("a");
    unlink("b");
    unlink("temp.elvo");
    rmdir(workdir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // On tmpfs, so that syncing the rewritten original costs nothing.
    if (!mkdtemp(workdir) || chdir(workdir) != 0)
        std::abort();
    std::atexit(removework);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t split = (data[0] | data[1] << 8) % (size - 1);
    std::string a(reinterpret_cast<const char *>(data) + 2, split);
    std::string b(reinterpret_cast<const char *>(data) + 2 + split, size - 2 - split);
    writefile("a", a);
    writefile("b", b);
    if (compressed(a) || compressed(b))
        return 0; // compressed inputs are tested by the process-level tests
    Model want = model(a, b);
    if (want.nosnapshots) {
        check(runtool() == 33, "status 33 without snapshots");
        // A failed run to standard output leaves no temp.elvo.
        check(access("temp.elvo", F_OK) != 0, "temp.elvo is removed");
        check(readfile("a") == a, "the original stays");
    } else {
        char b[] = "b";
        char *extras[] = {b};
        Options opts;
        opts.append = true;
        // Each input is a run of its own, whose files are new.
        forgetreads();
        merge("a", extras, 1, opts);
        check(readfile("a") == want.out, "merged capture");
        check(access("temp.elvo", F_OK) != 0, "temp.elvo is removed");
    }
    check(readfile("b") == b, "the extra file stays");
    unlink("temp.elvo");
    return 0;
}
