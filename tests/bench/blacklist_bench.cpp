// URL blacklist figures (not a test; scripts/bench.sh prints them): writes
// generated lists (by default ten categories of 100,000 domains and 10,000
// urls lines each), then measures the load time and the resident memory it
// adds, and the cost of checking a four-label host against all ten
// categories. Times are processor time, the clock's beside them.
//
//   bench_blacklist DIR [categories] [domains per category] [urls per category]
//
// DIR is created and filled; it stays for the caller (the throughput run
// points a proxy at it).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "policy/blacklist_table.h"

namespace {

// A generated registered domain: about 16 characters, like real lists.
std::string domain_name(std::mt19937_64 &random) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static const char *const tlds[] = {"com", "net", "org", "info", "de", "ru", "io", "co.uk"};
    std::string name;
    size_t length = 6 + random() % 8;
    for (size_t i = 0; i < length; i++) name += letters[random() % 36];
    if (random() % 4 == 0) name = "www" + std::to_string(random() % 10) + "." + name;
    return name + "." + tlds[random() % 8];
}

struct Generated {
    std::vector<std::string> listed;  // some listed domains, to look up
    size_t bytes = 0;
};

Generated generate(const std::string &root, int categories, int domains, int urls) {
    std::mt19937_64 random(42);
    Generated out;
    mkdir(root.c_str(), 0755);
    for (int c = 0; c < categories; c++) {
        std::string dir = root + "/category" + std::to_string(c);
        mkdir(dir.c_str(), 0755);
        std::ofstream domains_file(dir + "/domains"), urls_file(dir + "/urls");
        for (int i = 0; i < domains; i++) {
            std::string name = domain_name(random);
            if (i % 1000 == 0) out.listed.push_back(name);
            domains_file << name << "\n";
            out.bytes += name.size() + 1;
        }
        for (int i = 0; i < urls; i++) {
            std::string line =
                domain_name(random) + "/path" + std::to_string(random() % 1000) + "/";
            urls_file << line << "\n";
            out.bytes += line.size() + 1;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR [categories] [domains] [urls]\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    int categories = argc > 2 ? atoi(argv[2]) : 10;
    int domains = argc > 3 ? atoi(argv[3]) : 100000;
    int urls = argc > 4 ? atoi(argv[4]) : 10000;
    Generated generated = generate(root, categories, domains, urls);

    // The file pages are cached by now, as at a restart.
    long before = resident_kib();
    Clock::time_point start = Clock::now();
    double cpu_start = cpu_seconds();
    std::unique_ptr<Blacklist> blacklist = blacklist_read(root);
    double load = seconds_since(start), load_cpu = cpu_seconds() - cpu_start;
    long added = resident_kib() - before;
    if (!blacklist) {
        fprintf(stderr, "cannot read %s\n", root.c_str());
        return 1;
    }

    // Four-label hosts: a quarter listed (below a listed domain), the rest
    // not; every one is searched in all categories, as an entry naming them
    // all does when nothing matches.
    std::mt19937_64 random(7);
    std::vector<std::string> hosts;
    for (int i = 0; i < 4096; i++) {
        std::string base =
            i % 4 == 0 ? generated.listed[random() % generated.listed.size()] : domain_name(random);
        std::string host = "a.b." + base;
        while (std::count(host.begin(), host.end(), '.') > 3) host.erase(0, host.find('.') + 1);
        while (std::count(host.begin(), host.end(), '.') < 3) host = "c." + host;
        hosts.push_back(host);
    }
    constexpr int ROUNDS = 200;
    size_t found = 0;
    start = Clock::now();
    cpu_start = cpu_seconds();
    for (int round = 0; round < ROUNDS; round++)
        for (const std::string &host : hosts) {
            BlacklistQuery query = blacklist->query(host, "/index.html");
            for (const BlacklistCategory &category : blacklist->categories)
                found += category.matches(query);
        }
    double checks = static_cast<double>(ROUNDS * hosts.size());
    double per_check = seconds_since(start) / checks;
    double per_check_cpu = (cpu_seconds() - cpu_start) / checks;

    printf("url blacklist: %d categories, %zu domains and %zu urls lines, %.1f MB of text\n",
           categories, static_cast<size_t>(categories) * domains,
           static_cast<size_t>(categories) * urls, generated.bytes / 1e6);
    // The targets hold for processor time; the clock's figure beside it is
    // only as good as the machine is idle.
    printf("  load           %8.3f s     (target <= 0.5 s; %.3f s by the clock)\n", load_cpu, load);
    printf("  RSS added      %8.1f MiB   (target <= 40 MiB; tables hold %.1f MiB)\n",
           added / 1024.0, blacklist->memory() / 1048576.0);
    printf(
        "  check          %8.3f us    (target <= 1 us; %.3f us by the clock; four-label host, "
        "%d categories, %zu hits)\n",
        per_check_cpu * 1e6, per_check * 1e6, categories, found / ROUNDS);
    return 0;
}
