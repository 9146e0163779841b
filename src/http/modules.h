// Loadable modules: shared libraries in the module directory that register
// processors, hooks and protocol handlers (processors.h) and may create
// sections. A module named N lives in "N.so" or "libN.so", describes its
// sections in "N.xml" beside it, and exports `extern "C" bool N_load()`.
// The functions it registers run on the offload pool unless it also exports
// `extern "C" bool N_loop_safe()` answering true, declaring that none of them
// blocks (they then run on the worker's event loop).
#pragma once

#include <string>

// Loads every module of `moduledir`. Files that do not end in ".so" are
// ignored; files that are not regular, not owned by root or by the proxy's
// user, or writable by group or others are logged and skipped.
void modules_load();

// Loads one module and runs its load function with `schema_path` as the
// current schema (`sectionxml`). Returns 1 when the load function reported
// success, 0 when the file is untrusted, the library or its load function is
// missing, the schema does not parse or the load function failed (the
// library is then unloaded).
int module_load(const std::string &name, const std::string &library_path,
                const std::string &schema_path);

// Returns an empty text when `path` may be loaded as code, else the reason:
// it must be a regular file (not a link), owned by root or the effective user,
// and not writable by group or others.
std::string module_file_check(const std::string &path);
