#include "http/modules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "config/section.h"
#include "config/xml.h"
#include "http/processors.h"
#include "log/log.h"
#include "util/settings.h"

namespace {

using ModuleLoadFunction = bool (*)();
using ModuleLoopSafeFunction = bool (*)();

}  // namespace

std::string module_file_check(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return std::string("cannot stat: ") + strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != geteuid()) return "not owned by root or the proxy user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return "";
}

int module_load(const std::string &name, const std::string &library_path,
                const std::string &schema_path) {
    // A module runs with every right of the proxy: code that another user
    // could have replaced is never loaded.
    std::string untrusted = module_file_check(library_path);
    if (!untrusted.empty()) {
        putlog(LOG_ERRORS | LOG_MODULES, "refusing to load %s: %s", library_path.c_str(),
               untrusted.c_str());
        return 0;
    }

    void *library = dlopen(library_path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (!library) {
        putlog(LOG_ERRORS | LOG_MODULES, "%s failed to load %s", dlerror(), library_path.c_str());
        return 0;
    }

    std::string symbol = name + "_load";
    dlerror();
    auto load = reinterpret_cast<ModuleLoadFunction>(dlsym(library, symbol.c_str()));
    if (!load) {
        const char *error = dlerror();
        putlog(LOG_ERRORS | LOG_MODULES, "%s loading %s ", error ? error : "missing symbol",
               library_path.c_str());
        dlclose(library);
        return 0;
    }

    auto schema = std::make_unique<tinyxml2::XMLDocument>();
    if (!xml_load_file(*schema, schema_path)) {
        putlog(LOG_ERRORS | LOG_MODULES, "Error: %s when parsing %s", schema->ErrorStr(),
               schema_path.c_str());
        dlclose(library);
        return 0;
    }

    // A module may declare that its functions never block (an exported
    // `bool N_loop_safe()` answering true); the functions of every other
    // module run on the offload pool, so that a slow one cannot stall a
    // worker's loop.
    std::string loop_safe_symbol = name + "_loop_safe";
    auto loop_safe =
        reinterpret_cast<ModuleLoopSafeFunction>(dlsym(library, loop_safe_symbol.c_str()));
    std::optional<OffloadedRegistrations> offloaded;
    if (!loop_safe || !loop_safe()) offloaded.emplace();

    // Sections the module creates read their fields from its own schema.
    tinyxml2::XMLDocument *previous = sectionxml;
    sectionxml = schema.get();
    RegistrySnapshot before;
    bool loaded = load();
    sectionxml = previous;
    offloaded.reset();

    if (loaded) {
        // The library stays loaded for the life of the process: its functions
        // are in the registries.
        putlog(LOG_MODULES, "loaded %s", library_path.c_str());
    } else {
        putlog(LOG_ERRORS | LOG_MODULES, "failed to load %s", library_path.c_str());
        // What it registered before failing would call into the unloaded library.
        before.restore();
        dlclose(library);
    }
    return loaded ? 1 : 0;
}

void modules_load() {
    std::unique_ptr<DIR, int (*)(DIR *)> directory(opendir(moduledir.c_str()), closedir);
    if (!directory) {
        putlog(LOG_ERRORS | LOG_MODULES, "cannot read module directory %s", moduledir.c_str());
        return;
    }
    std::string base = moduledir;
    if (!base.empty() && base.back() != '/') base += '/';
    // Registration order is the order in which functions run: take the
    // modules in name order, not in the directory's arbitrary order.
    std::vector<std::string> files;
    while (struct dirent *entry = readdir(directory.get())) {
        std::string file = entry->d_name;
        if (file != "." && file != "..") files.push_back(file);
    }
    std::sort(files.begin(), files.end());
    for (const std::string &file : files) {
        size_t dot = file.rfind('.');
        if (dot == std::string::npos || file.compare(dot + 1, std::string::npos, "so") != 0)
            continue;
        std::string name = file.substr(0, dot);
        if (name.compare(0, 3, "lib") == 0) name.erase(0, 3);
        std::string library_path = base + file;
        std::string schema_path = base + name + ".xml";
        struct stat st;
        if (lstat(library_path.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode)) {
            putlog(LOG_ERRORS | LOG_MODULES, "refusing to load %s: not a regular file",
                   library_path.c_str());
            continue;
        }
        module_load(name, library_path, schema_path);
    }
}
