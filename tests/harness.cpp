/*
 * Runs the built tool, or /bin/sh via runshell, as a child process inside a Sandbox and collects
 * its exit status, standard output and standard error. A Sandbox is a fresh temporary root whose
 * subdirectory w is the child's working directory; run keeps its capture files in the root, so
 * they never appear in w. The child's standard streams are redirected before exec, and standard
 * error can be a pseudo-terminal instead. systemcalls traces one run with strace and numbers each
 * call within its name. Tests then kill a later run at that numbered call.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

Sandbox::Sandbox()
{
    // mkdtemp fills in the six X's in place; on failure nothing exists yet, so the constructor
    // throws before root is set.
    char name[] = "/tmp/zazotest.XXXXXX";
    if (!mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    root = name;
    dir = root + "/w";
    // The chmod calls override the umask: w is writable by anyone, so a child running as nobody
    // can create files, and the root can be traversed to reach it.
    mkdir(dir.c_str(), 0777);
    chmod(root.c_str(), 0755);
    chmod(dir.c_str(), 0777);
}

Sandbox::~Sandbox()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(root, ec);
}

std::string Sandbox::path(const std::string &name) const
{
    return dir + "/" + name;
}

void Sandbox::write(const std::string &name, const std::string &content) const
{
    std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
    f << content;
    if (!f.flush())
        throw std::runtime_error("cannot write " + name);
}

void Sandbox::age(const std::string &name, long seconds) const
{
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    // Access and modification times both become now minus seconds; the default 86400 dates the
    // file one day back.
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    if (utimensat(AT_FDCWD, path(name).c_str(), times, 0) != 0)
        throw std::runtime_error("cannot age " + name);
}

static std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Sandbox::read(const std::string &name) const
{
    return slurp(path(name));
}

bool Sandbox::exists(const std::string &name) const
{
    struct stat st;
    return lstat(path(name).c_str(), &st) == 0;
}

Result run(const Sandbox &box, const std::vector<std::string> &args, const RunOptions &opts)
{
    std::string outpath = box.root + "/stdout", errpath = box.root + "/stderr";
    int outfd = opts.stdoutpath.empty()
                    ? open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)
                    : open(opts.stdoutpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int errfd = -1, terminal = -1;
    if (opts.terminal) {
        struct winsize ws = {24, 80, 0, 0};
        // The parent keeps the master side as terminal and reads what was shown; the slave side,
        // errfd, becomes the child's standard error.
        if (openpty(&terminal, &errfd, nullptr, nullptr, &ws) != 0)
            throw std::runtime_error("cannot open a pseudo-terminal");
    } else {
        errfd = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    }
    if (outfd < 0 || errfd < 0)
        throw std::runtime_error("cannot open capture files");

    std::vector<char *> argv;
    std::string prog = opts.program.empty() ? ZAZOVOZEV : opts.program;
    if (opts.unprivileged) {
        // The build tree may be closed to other users: run a copy from here.
        std::string copy = box.root + "/zazovozev";
        std::filesystem::copy_file(prog, copy, std::filesystem::copy_options::overwrite_existing);
        chmod(copy.c_str(), 0755);
        prog = copy;
    }
    argv.push_back(prog.data());
    // The argv pointers point into these copies, which must stay alive until execv.
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int in = open(opts.stdinpath.empty() ? "/dev/null" : opts.stdinpath.c_str(), O_RDONLY);
        if (terminal >= 0)
            close(terminal);
        // Status 126 marks a failed setup and 127 a failed exec, so neither can be mistaken for a
        // status the tool chose.
        if (chdir(box.dir.c_str()) != 0 || dup2(in, 0) < 0 || dup2(outfd, 1) < 0 || dup2(errfd, 2) < 0)
            _exit(126);
        // Closed after dup2, so the tool starts with descriptor 1 unused rather than pointing at
        // the capture file.
        if (opts.closedstdout)
            close(1);
        if (opts.filelimit >= 0) {
            // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing
            // the process.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {static_cast<rlim_t>(opts.filelimit), static_cast<rlim_t>(opts.filelimit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        // Groups are dropped before the gid and the gid before the uid, since after setuid the
        // process may no longer change them.
        if (opts.unprivileged && getuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outfd);
    // The parent must close its slave copy, or the read loop below would never see the terminal's
    // other side go away.
    close(errfd);
    std::string shown;
    if (terminal >= 0) {
        // Read until the last holder of the terminal's other side is gone.
        char buf[4096];
        for (;;) {
            ssize_t n = read(terminal, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            shown.append(buf, static_cast<size_t>(n));
        }
        close(terminal);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    Result r;
    // A child killed by SIGKILL, signal 9, reports 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = opts.stdoutpath.empty() ? slurp(outpath) : "";
    r.err = opts.terminal ? shown : slurp(errpath);
    return r;
}

Result runshell(const Sandbox &box, const std::string &script, RunOptions opts)
{
    // The variable is set in this process and reaches the shell through the inherited environment.
    setenv("Z", ZAZOVOZEV, 1);
    opts.program = "/bin/sh";
    return run(box, {"-c", script}, opts);
}

void expectmessage(const std::string &got, const std::string &want, const std::string &name)
{
    if (want.rfind("*", 0) == 0)
        EXPECT_NE(got.find(want.substr(1)), std::string::npos) << name << ": " << got;
    else
        EXPECT_EQ(got, want) << name;
}

std::vector<std::pair<std::string, int>> systemcalls(const Sandbox &box, const std::string &args)
{
    // Because of &&, a failed run prints no trace and the function returns an empty list.
    Result r = runshell(box, "ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace \"$Z\" " + args + " && cat trace");
    std::vector<std::pair<std::string, int>> calls;
    if (r.status != 0)
        return calls;
    std::map<std::string, int> seen;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        size_t paren = line.find('(');
        // Lines starting with '+' or '-' are strace's exit and signal notes, not calls.
        if (line.empty() || line[0] == '+' || line[0] == '-' || paren == std::string::npos)
            continue;
        std::string name = line.substr(0, paren);
        // The per-name counter gives, for example, the third openat as ("openat", 3); strace's
        // inject when= counts calls the same way.
        calls.push_back({name, ++seen[name]});
    }
    return calls;
}

std::string filler(size_t n, const std::string &unit)
{
    std::string s;
    // The loop can overshoot n by less than one unit before the resize, for example 33 characters
    // for n = 25 with an 11-character unit.
    s.reserve(n + unit.size());
    while (s.size() < n)
        s += unit;
    s.resize(n);
    return s;
}
