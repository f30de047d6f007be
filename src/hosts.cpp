// One series per host (see hosts.h). The inputs are grouped from their
// heads; each group is merged by a child process that runs the ordinary
// merge of those inputs, so that a failure, which ends the process where it
// is met, ends only that group's merge. The groups run one after another,
// all through the one temp.elvo of the working directory.
#include "hosts.h"

#include "end.h"
#include "fit.h"
#include "order.h"
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Group {
    std::string host; // the AAA,host, value, line ending and trailing commas aside
    std::vector<char *> inputs; // in command-line order
};

// Reads each input's head for its host; inputs without one are left out.
std::vector<Group> groupbyhost(char *const *paths, int n, std::vector<char *> &hostless)
{
    std::vector<Group> groups;
    for (int i = 0; i < n; i++) {
        Scan scan = scanhead(paths[i], true);
        const Field &h = scan.machine.host;
        if (!h.seen) {
            hostless.push_back(paths[i]);
            continue;
        }
        std::string host(h.text, h.len);
        auto g = std::find_if(groups.begin(), groups.end(), [&host](const Group &x) { return x.host == host; });
        if (g == groups.end())
            g = groups.insert(groups.end(), Group{host, {}});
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

// Runs one group's merge in a child and returns its status.
int rungroup(const Group &g, const std::string &path, const Options &opts)
{
    flush(out());
    flush(say());
    pid_t pid = fork();
    if (pid < 0)
        failio("failed to start the merge of a host", path.c_str(), errno, nullptr);
    if (pid == 0)
        mergegroup(g.inputs, path.c_str(), opts);
    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            failio("failed to wait for the merge of a host", path.c_str(), errno, nullptr);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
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

void mergeperhost(char *const *paths, int n, Options opts)
{
    opts.site = true;
    refuseunsortable(paths, n);
    checkoperands(paths, n, false);
    int status = 0;
    std::vector<char *> hostless;
    std::vector<Group> groups = groupbyhost(paths, n, hostless);
    for (const Group &g : groups) {
        std::string host = shown(g.host.data(), g.host.size());
        if (!namesafile(g.host)) {
            std::fprintf(stderr, "zazovozev: the host \"%s\" of %s cannot name a file (it is empty, . or .., or "
                                 "holds a slash or a control byte); nothing was written for it\n",
                         host.c_str(), names(g.inputs).c_str());
            status = status ? status : 65;
            continue;
        }
        std::string path = expand(opts.output, g.host);
        if (opts.verbose) {
            size_t k = g.inputs.size();
            putstr(say(), ("Host " + host + ": " + std::to_string(k) + (k == 1 ? " input" : " inputs") + " into " +
                           shownpath(path.c_str()) + "\n")
                              .c_str());
        }
        int st = rungroup(g, path, opts);
        if (st != 0)
            std::fprintf(stderr, "zazovozev: the merge of host %s into %s failed (status %d); it is left as it was, "
                                 "and the other hosts go on\n",
                         host.c_str(), shownpath(path.c_str()).c_str(), st);
        status = status ? status : st;
    }
    // Warned of last: a child counts the warnings it inherits, which
    // --strict would take for its own.
    for (char *p : hostless)
        warnf("%s has no AAA,host, line, so no host's file can take it; it is left out\n", shownpath(p).c_str());
    finish(status ? status : hostless.empty() ? 0 : 65);
}
