// Site categorisation figures (not a test; scripts/bench.sh --only vexmarks
// prints them): the memory 100,000 cached sites take, the time to write them
// to the cache file (synced to disk) and to load that file, and what a
// request for a cached site costs: the pipeline's call and the five calls at
// the end of the profile evaluations of an ordinary request, with five rules.
// Write and load times are by the clock (the write waits for the disk),
// processor time beside them; a request's cost is processor time, the
// clock's beside it.
//
//   bench_vexmarks DIR SCHEMA [sites]
//
// DIR is created for the cache file; SCHEMA is etc/section.xml.
#include <malloc.h>
#include <sys/stat.h>
#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "categories/vexmarks.h"
#include "http/connection_t.h"
#include "http/http_header.h"

namespace {

// A site name as requests carry them: about 20 characters.
std::string site_name(std::mt19937_64 &random) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static const char *const tlds[] = {"com", "net", "org", "info", "de", "co.uk"};
    std::string name = random() % 2 ? "www." : "";
    size_t length = 6 + random() % 10;
    for (size_t i = 0; i < length; i++) name += letters[random() % 36];
    return name + "." + tlds[random() % 6];
}

VexmarkScores scores_of(std::mt19937_64 &random) {
    VexmarkScores scores{};
    for (int i = 0; i < 3; i++) scores[random() % VEXMARKS_CATEGORIES] = random() % 100;
    return scores;
}

std::string rule(const char *categories, const char *score, const char *profiles, const char *add) {
    return std::string(
               "<rule><enabled>true</enabled><comment/><logprofiles>false</logprofiles>"
               "<ldapprofiles/><profiles>") +
           profiles + "</profiles><categories>" + categories + "</categories><score>" + score +
           "</score><addprofiles>" + add + "</addprofiles><removeprofiles/></rule>";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DIR SCHEMA [sites]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    size_t count = argc > 3 ? strtoul(argv[3], nullptr, 10) : 100000;
    mkdir(dir.c_str(), 0755);
    tinyxml2::XMLDocument schema;
    if (schema.LoadFile(argv[2]) != tinyxml2::XML_SUCCESS) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    sectionxml = &schema;

    std::mt19937_64 random(42);
    std::vector<std::string> sites;
    std::vector<VexmarkScores> scores;
    sites.reserve(count);
    for (size_t i = 0; i < count; i++) {
        sites.push_back(site_name(random));
        scores.push_back(scores_of(random));
    }

    // Memory: what the cache's records add.
    malloc_trim(0);
    long rss_before = resident_kib();
    size_t heap_before = mallinfo2().uordblks;
    auto *section = new VEXMARKS_Section;
    vexmarks_section = section;
    VexmarkSiteCache &cache = section->site_cache();
    for (size_t i = 0; i < count; i++) cache.store(sites[i], scores[i]);
    double heap_mib = static_cast<double>(mallinfo2().uordblks - heap_before) / (1024 * 1024);
    double rss_mib = static_cast<double>(resident_kib() - rss_before) / 1024;

    // Writing the file (synced) and loading it again.
    auto start = Clock::now();
    double cpu_start = cpu_seconds();
    bool written = vexmarks_file_write(dir, cache);
    double write_s = seconds_since(start), write_cpu = cpu_seconds() - cpu_start;
    VexmarkSiteCache loaded;
    start = Clock::now();
    cpu_start = cpu_seconds();
    VexmarkFileRead read = vexmarks_file_read(dir + "/" + VEXMARKS_CACHE_FILE, loaded);
    double load_s = seconds_since(start), load_cpu = cpu_seconds() - cpu_start;

    // A request for a cached site: five rules, two with profile conditions.
    tinyxml2::XMLDocument config;
    std::string text = "<quillvane><Vexmarks><enabled>true</enabled><hintsdirectory>" + dir +
                       "</hintsdirectory><zone>cat.test</zone>" +
                       rule("shopping", "5-15", "", "shop5") +
                       rule("shopping", "10", "shop5", "shop10") + rule("news", "7", "", "news") +
                       rule("sports,travel", "31-100", "", "leisure") +
                       rule("porn,adult", "1-100", "!staff", "adult") + "</Vexmarks></quillvane>";
    config.Parse(text.c_str());
    section->load(config, 1);
    // Nothing is asked: every measured site is cached.
    section->query = [](std::string_view, std::string_view) { return VexmarkLookup{}; };
    CONNECTION_T connection;
    connection.ip = "127.0.0.1";
    // One request whose host is set to each site in turn, as the parser
    // would have left it: 8192 sites taken across the cache, or 16.
    connection.req.request = http_header_parse_request("GET http://x.example/ HTTP/1.1\r\n\r\n");
    std::vector<std::string> hosts;
    for (size_t i = 0; i < 8192; i++) hosts.push_back(sites[(i * 7919) % count]);
    // Microseconds a request by the clock and in processor time.
    auto request_cost = [&](size_t distinct) {
        const size_t rounds = 400000;
        std::string &host = connection.req.request->host;
        auto begin = Clock::now();
        double cpu_begin = cpu_seconds();
        for (size_t i = 0; i < rounds; i++) {
            host.assign(hosts[i % distinct]);
            connection.req.categories[0] = -1;
            connection.req.profiles.clear();
            vexmarks_first(&connection);
            for (int call = 0; call < 5; call++) vexmarks_second(&connection);
        }
        return std::make_pair(seconds_since(begin) * 1e6 / static_cast<double>(rounds),
                              (cpu_seconds() - cpu_begin) * 1e6 / static_cast<double>(rounds));
    };
    // The best of three: other work on the machine only adds.
    std::pair<double, double> request_us{1e9, 1e9}, hot_us{1e9, 1e9};
    for (int run = 0; run < 3; run++) {
        request_us = std::min(request_us, request_cost(8192));
        hot_us = std::min(hot_us, request_cost(16));
    }

    printf("site categorisation, %zu cached sites:\n", count);
    printf("  memory     %.1f MiB (heap %.1f MiB; %.0f bytes a site)\n", rss_mib, heap_mib,
           heap_mib * 1024 * 1024 / static_cast<double>(count));
    printf("  write      %.3f s (%.3f s CPU; %s, synced)\n", write_s, write_cpu,
           written ? "replaced" : "FAILED");
    printf("  load       %.3f s (%.3f s CPU; %zu records, %zu malformed)\n", load_s, load_cpu,
           read.records, read.malformed);
    // A request's cost in processor time: on a shared machine the clock
    // mostly counts the time other processes had the processor.
    printf(
        "  request    %.3f us CPU (%.3f us by the clock; a cached site of 8192 in turn: the "
        "first call and five second calls)\n",
        request_us.second, request_us.first);
    printf("  hot site   %.3f us CPU (%.3f us by the clock; the same, 16 sites in turn)\n",
           hot_us.second, hot_us.first);
    return written && read.records == cache.size() ? 0 : 1;
}
