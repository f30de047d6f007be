// One series per host (see hosts.h). The inputs are grouped from their
// heads; each group is merged by a child process that runs the ordinary
// merge of those inputs, so that a failure, which ends the process where it
// is met, ends only that group's merge; the heads are read the same way, so
// that an input which cannot be read costs its own line and not the run.
// The groups run one after another, all through the one temp.elvo of the
// working directory.
#include "hosts.h"

#include "arrival.h"
#include "end.h"
#include "fit.h"
#include "order.h"
#include "place.h"
#include "progress.h"
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Group {
    std::string host; // the AAA,host, value, line ending and trailing commas aside
    std::vector<char *> inputs; // in command-line order
};

// A child ends with the run that started it: killed, the run would else
// leave it merging alone. SIGTERM lets it remove what it had begun (a record
// left by a change under way makes the next run whole); where SIGTERM is
// ignored, as under nohup, SIGKILL.
void endwithparent(pid_t parent)
{
    struct sigaction was;
    sigaction(SIGTERM, nullptr, &was);
    int sig = was.sa_handler == SIG_IGN ? SIGKILL : SIGTERM;
    if (prctl(PR_SET_PDEATHSIG, sig) != 0 || getppid() != parent)
        _exit(128 + sig);
}

// What an input's head tells a run of many hosts, or why the input cannot
// be read now.
struct Probe {
    bool readable = false;
    bool hashost = false;
    std::string host;
    std::string why; // one line, when not readable
};

// Why a named input is not read at all, told by what it is; empty when it
// may be. A pipe or a device would be read twice (its head, then the merge).
std::string whynotread(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return "it is a directory";
    if (S_ISFIFO(st.st_mode))
        return "it is a named pipe, whose start cannot be read twice (for its host, then for the merge)";
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file (a device or a socket)";
    if (st.st_size == 0)
        return "it is empty";
    return "";
}

// The probe's child: the head read as a merge reads it, so that whatever
// would stop the merge stops the probe instead, with the same message. Its
// standard output and error are the pipe; the result, if any, comes last.
[[noreturn]] void probechild(char *path, int pipefd)
{
    if (dup2(pipefd, 1) < 0 || dup2(pipefd, 2) < 0)
        _exit(75);
    struct stat st;
    if (stat(path, &st) != 0) {
        std::printf("%s\n", std::strerror(errno));
        std::exit(75);
    }
    std::string why = whynotread(st);
    if (!why.empty()) {
        std::printf("%s\n", why.c_str());
        std::exit(66);
    }
    checkoperands(&path, 1, false);
    Scan scan = scanhead(path, true);
    flush(out());
    std::string said = "\x01";
    if (scan.machine.host.seen)
        said += "H" + std::string(scan.machine.host.text, scan.machine.host.len);
    if (!writeall(out(), said.data(), said.size()))
        finish(75);
    finish(0);
}

// The lines a failed probe said, but the "file:" line, which names the
// input again, as one line.
std::string oneline(const std::string &said)
{
    std::string line;
    size_t at = 0;
    while (at < said.size()) {
        size_t end = said.find('\n', at);
        if (end == std::string::npos)
            end = said.size();
        std::string part = said.substr(at, end - at);
        if (!part.empty() && part.rfind("file: ", 0) != 0)
            line += (line.empty() ? "" : "; ") + part;
        at = end + 1;
    }
    return line.empty() ? "it cannot be read" : line;
}

// Reads an input's head in a child process, where a failure ends only the
// child.
Probe probe(char *path)
{
    Probe p;
    int fds[2];
    flush(out());
    flush(say());
    if (pipe2(fds, O_CLOEXEC) != 0)
        failio("failed to look at an input", path, errno, nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        failio("failed to look at an input", path, errno, nullptr);
    if (pid == 0) {
        endwithparent(parent);
        close(fds[0]);
        probechild(path, fds[1]);
    }
    close(fds[1]);
    std::string said;
    char buf[4096];
    for (;;) {
        ssize_t r = read(fds[0], buf, sizeof buf);
        if (r > 0)
            said.append(buf, static_cast<size_t>(r));
        else if (r == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            failio("failed to look at an input", path, errno, nullptr);
    size_t mark = said.rfind('\x01');
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0 && mark != std::string::npos) {
        p.readable = true;
        p.hashost = mark + 1 < said.size() && said[mark + 1] == 'H';
        if (p.hashost)
            p.host = said.substr(mark + 2);
        return p;
    }
    p.why = oneline(said);
    return p;
}

void leaveout(const char *path, const std::string &why)
{
    std::fprintf(stderr, "zazovozev: %s is left out: %s\n", shownpath(path).c_str(), why.c_str());
}

// Reads each input's head for its host. Inputs that cannot be read now, or
// have no host, are left out with a line each and counted.
std::vector<Group> groupbyhost(char *const *paths, int n, int &leftout)
{
    std::vector<Group> groups;
    for (int i = 0; i < n; i++) {
        Probe p = probe(paths[i]);
        if (!p.readable || !p.hashost) {
            leaveout(paths[i], p.readable ? "it has no AAA,host, line, so no host's file can take it" : p.why);
            leftout++;
            continue;
        }
        auto g = std::find_if(groups.begin(), groups.end(), [&p](const Group &x) { return x.host == p.host; });
        if (g == groups.end())
            g = groups.insert(groups.end(), Group{p.host, {}});
        g->inputs.push_back(paths[i]);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group &a, const Group &b) { return a.host < b.host; });
    return groups;
}

// A host value that names a file in the template's folder and nowhere
// else: not empty, not . or .., and without a slash or a control byte.
bool namesafile(const std::string &host)
{
    if (host.empty() || host == "." || host == "..")
        return false;
    for (unsigned char c : host)
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// The template with %h replaced by the host and %% by %.
std::string expand(const char *tmpl, const std::string &host)
{
    std::string path;
    for (const char *p = tmpl; *p; p++) {
        if (p[0] == '%' && p[1] == 'h') {
            path += host;
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            path += '%';
            p++;
        } else {
            path += *p;
        }
    }
    return path;
}

std::string names(const std::vector<char *> &inputs)
{
    std::string s;
    for (char *p : inputs) {
        if (!s.empty())
            s += ", ";
        s += shownpath(p);
    }
    return s;
}

// An input that is the archive itself is not merged into it again.
std::vector<char *> otherthan(const std::vector<char *> &inputs, const struct stat &archive)
{
    std::vector<char *> rest;
    struct stat st;
    for (char *p : inputs)
        if (isstdin(p) || stat(p, &st) != 0 || st.st_dev != archive.st_dev || st.st_ino != archive.st_ino)
            rest.push_back(p);
    return rest;
}

// The child's run: the ordinary merge of the group, into a new file as -s
// with -o would, or under -a into the host's existing file, which leads.
[[noreturn]] void mergegroup(std::vector<char *> inputs, const char *path, Options opts)
{
    // An input swapped for a pipe since its head was read is not waited on.
    regularinputsonly();
    struct stat st;
    bool archive = opts.append && stat(path, &st) == 0;
    if (archive) {
        inputs = unheld(otherthan(inputs, st), path, opts);
        if (inputs.empty())
            finish(0);
        std::vector<char *> all{const_cast<char *>(path)};
        all.insert(all.end(), inputs.begin(), inputs.end());
        checkoperands(all.data(), static_cast<int>(all.size()), true);
        std::vector<char *> order = sortbytime(inputs.data(), static_cast<int>(inputs.size()), opts.verbose);
        opts.output = nullptr;
        opts.sort = false;
        merge(path, order.data(), static_cast<int>(order.size()), opts);
        finish(0);
    }
    // A capture still being written waits for a later run.
    inputs = settled(inputs, opts);
    if (inputs.empty())
        finish(0);
    checkoperands(inputs.data(), static_cast<int>(inputs.size()), false);
    std::vector<char *> order = sortbytime(inputs.data(), static_cast<int>(inputs.size()), opts.verbose);
    // With -a the file made is an archive, which the next run appends to.
    opts.index = opts.append;
    opts.append = opts.inplace = false;
    opts.sort = true;
    opts.output = path;
    opts.target = inputs[0];
    merge(order[0], order.data() + 1, static_cast<int>(order.size()) - 1, opts);
    finish(0);
}

// The working file of the job in a slot: each job that runs at once has its
// own.
std::string workname(int slot)
{
    return slot == 0 ? "temp.elvo" : "temp." + std::to_string(slot + 1) + ".elvo";
}

// Starts one group's merge in a child, in a job slot.
pid_t startgroup(const Group &g, const std::string &path, const Options &opts, int slot)
{
    flush(out());
    flush(say());
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        failio("failed to start the merge of a host", path.c_str(), errno, nullptr);
    if (pid == 0) {
        endwithparent(parent);
        setworkname(workname(slot).c_str());
        if (opts.jobs > 1)
            progressoff();
        mergegroup(g.inputs, path.c_str(), opts);
    }
    return pid;
}

// A group's merge under way.
struct Job {
    pid_t pid;
    size_t group;
    int slot;
    std::string host, path; // as shown
};

// Waits for one of the jobs to end, says so when it failed, notes its
// status in its group's place and takes it off the list; returns the slot it
// frees, or -1 when what ended was no job of this run.
int endjob(std::vector<Job> &jobs, std::vector<int> &statuses)
{
    int st;
    pid_t pid;
    while ((pid = waitpid(-1, &st, 0)) < 0)
        if (errno != EINTR)
            failio("failed to wait for the merge of a host", jobs.front().path.c_str(), errno, nullptr);
    auto j = std::find_if(jobs.begin(), jobs.end(), [pid](const Job &x) { return x.pid == pid; });
    if (j == jobs.end())
        return -1;
    int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (status != 0) {
        flush(out());
        std::fprintf(stderr, "zazovozev: the merge of host %s into %s failed (status %d); it is left as it was, "
                             "and the other hosts go on\n",
                     j->host.c_str(), j->path.c_str(), status);
    }
    statuses[j->group] = status;
    int slot = j->slot;
    jobs.erase(j);
    return slot;
}

} // namespace

bool ishosttemplate(const char *output)
{
    for (const char *p = output; *p; p++) {
        if (p[0] == '%' && p[1] == 'h')
            return true;
        if (p[0] == '%' && p[1] == '%')
            p++;
    }
    return false;
}

// Standard input cannot be read twice: its head, then the merge.
static void refusestdin(char *const *paths, int n)
{
    for (int i = 0; i < n; i++)
        if (isstdin(paths[i])) {
            std::fputs("zazovozev: a run with %h in -o reads the start of every input before the merge, and "
                       "standard input (-) cannot be read twice; save it to a file first\n",
                       stderr);
            finish(64);
        }
}

void mergeperhost(char *const *paths, int n, Options opts)
{
    opts.site = true;
    refusestdin(paths, n);
    int leftout = 0;
    std::vector<Group> groups = groupbyhost(paths, n, leftout);
    // Each group's status, in the order of the hosts: the first failure's
    // is the run's, however the jobs ended.
    std::vector<int> statuses(groups.size(), 0);
    std::vector<Job> jobs;
    std::vector<int> slots;
    for (int k = opts.jobs; k > 0; k--)
        slots.push_back(k - 1);
    for (size_t i = 0; i < groups.size(); i++) {
        const Group &g = groups[i];
        std::string host = shown(g.host.data(), g.host.size());
        if (!namesafile(g.host)) {
            std::fprintf(stderr, "zazovozev: the host \"%s\" of %s cannot name a file (it is empty, . or .., or "
                                 "holds a slash or a control byte); nothing was written for it\n",
                         host.c_str(), names(g.inputs).c_str());
            leftout += static_cast<int>(g.inputs.size());
            continue;
        }
        std::string path = expand(opts.output, g.host);
        while (slots.empty())
            if (int slot = endjob(jobs, statuses); slot >= 0)
                slots.push_back(slot);
        if (opts.verbose) {
            size_t k = g.inputs.size();
            putstr(say(), ("Host " + host + ": " + std::to_string(k) + (k == 1 ? " input" : " inputs") + " into " +
                           shownpath(path.c_str()) + "\n")
                              .c_str());
        }
        int slot = slots.back();
        slots.pop_back();
        pid_t pid = startgroup(g, path, opts, slot);
        jobs.push_back(Job{pid, i, slot, host, shownpath(path.c_str())});
    }
    while (!jobs.empty())
        endjob(jobs, statuses);
    int status = 0;
    for (int st : statuses)
        status = status ? status : st;
    finish(status ? status : leftout ? leftoutstatus : 0);
}
