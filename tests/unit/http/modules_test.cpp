/*
 * Tests the module loader by copying the fixture library under chosen names into a temporary
 * directory, next to XML schema files, and then reading the log ring and the processor, hook and
 * protocol registries. Each test either scans a whole directory with modules_load or loads one
 * library with module_load, which returns 1 on success and 0 on failure. SetUp saves the three
 * registries and installs a fresh log ring, and TearDown puts both back, so no test sees what
 * another registered or logged.
 */
#include "http/modules.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/section.h"
#include "http/processors.h"
#include "log/log.h"
#include "util/eventloop.h"
#include "util/settings.h"

namespace fs = std::filesystem;

namespace {

// Copies the test module under `name` with `mode`.
void install(const fs::path &dir, const std::string &name, mode_t mode = 0644) {
    // The mode is set after the copy so a test can make a file group-writable, as 0664 does for
    // libqvshared.so, which the loader must then refuse.
    fs::copy_file(QV_TEST_MODULE, dir / name, fs::copy_options::overwrite_existing);
    chmod((dir / name).c_str(), mode);
}

void write_schema(const fs::path &path, const std::string &text) {
    // The stream is a temporary, so the file is closed and flushed at the end of this statement,
    // before any loader reads it.
    std::ofstream(path) << text;
}

class ModulesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; if it
        // fails, the assertion stops the test before it uses dir.
        char pattern[] = "/tmp/qvmodules.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ring = std::make_unique<LOGBUFFER>(200);
        log_ring_set(ring.get());
        // The copies are taken before any module loads, so TearDown can drop whatever a test's
        // modules added.
        saved_processors = processors;
        saved_hooks = hooks;
        saved_protocols = protocols;
    }
    void TearDown() override {
        // What the modules registered goes with the test: later tests of
        // this program run the stages without it.
        processors = saved_processors;
        hooks = saved_hooks;
        protocols = saved_protocols;
        // The ring is detached before the fixture destroys it, so nothing logs into freed memory.
        log_ring_set(nullptr);
        fs::remove_all(dir);
    }
    // Every logged line, oldest first, joined.
    std::string logged() {
        std::string text;
        for (LOGBUFFER_LINE *line = ring->oldest; line; line = line->newer)
            text += line->text + "\n";
        return text;
    }

    fs::path dir;
    std::unique_ptr<LOGBUFFER> ring;
    Processors saved_processors;
    Hooks saved_hooks;
    Protocols saved_protocols;
};

// The directory holds one good module plus cases the loader must skip: a load function that fails,
// a missing load function, a group-writable file, a symlink and a name that does not end in .so.
TEST_F(ModulesTest, LoadsTrustedModulesAndSkipsTheRest) {
    const std::string schema = "<sections></sections>\n";
    install(dir, "libqvtest.so");
    write_schema(dir / "qvtest.xml", schema);
    install(dir, "qvfail.so");  // load function says no
    write_schema(dir / "qvfail.xml", schema);
    install(dir, "libqvnone.so");  // no qvnone_load
    write_schema(dir / "qvnone.xml", schema);
    install(dir, "libqvshared.so", 0664);  // group may replace it
    write_schema(dir / "qvshared.xml", schema);
    fs::create_symlink(dir / "libqvtest.so", dir / "libqvlink.so");
    install(dir, "libqvtest.so.txt");  // not a module name

    moduledir = dir.string();
    modules_load();
    std::string log = logged();

    EXPECT_NE(log.find("loaded " + (dir / "libqvtest.so").string()), std::string::npos) << log;
    EXPECT_NE(log.find("failed to load " + (dir / "qvfail.so").string()), std::string::npos) << log;
    EXPECT_NE(log.find("loading " + (dir / "libqvnone.so").string()), std::string::npos) << log;
    EXPECT_NE(log.find((dir / "libqvshared.so").string() + ": writable by group or others"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find((dir / "libqvlink.so").string() + ": not a regular file"), std::string::npos)
        << log;
    // The .txt copy is skipped without any log line, unlike the rejected modules above.
    EXPECT_EQ(log.find("libqvtest.so.txt"), std::string::npos) << log;

    // The module's functions run through the registries.
    EXPECT_EQ(processors.Execute(STAGE_REQCHECK, nullptr, nullptr), 42);
    // 42, 7 and 3 are the fixture's return values, so only the loaded module's functions can
    // produce them.
    EXPECT_EQ(hooks.Execute(HOOK_POSTRESPMOD, nullptr, nullptr), 7);
    EXPECT_EQ(protocols.Execute("gopher", nullptr), 3);
}

// A schema that does not parse or does not exist makes module_load fail; a good one is current
// only while the load function runs.
TEST_F(ModulesTest, SchemaIsTheCurrentSchemaWhileTheModuleLoads) {
    install(dir, "libqvtest.so");
    write_schema(dir / "broken.xml", "<sections><unclosed></sections>");
    EXPECT_EQ(module_load("qvtest", (dir / "libqvtest.so").string(), (dir / "broken.xml").string()),
              0);
    EXPECT_NE(logged().find("when parsing " + (dir / "broken.xml").string()), std::string::npos);
    EXPECT_EQ(
        module_load("qvtest", (dir / "libqvtest.so").string(), (dir / "missing.xml").string()), 0);

    // sectionxml points at a local document, so the test can check that the loader restores this
    // exact pointer.
    tinyxml2::XMLDocument program_schema;
    sectionxml = &program_schema;
    install(dir, "libqvschema.so");
    write_schema(dir / "qvschema.xml", "<qvschema/>");
    EXPECT_EQ(
        module_load("qvschema", (dir / "libqvschema.so").string(), (dir / "qvschema.xml").string()),
        1);
    EXPECT_EQ(sectionxml, &program_schema);  // the program's schema is back

    // Another schema: the module does not find its own and fails.
    install(dir, "libqvschema2.so");
    // With a root other than qvschema, qvschema_load's lookup finds no element and the load
    // returns 0, yet sectionxml must still be restored.
    write_schema(dir / "qvschema.xml", "<other/>");
    EXPECT_EQ(module_load("qvschema", (dir / "libqvschema2.so").string(),
                          (dir / "qvschema.xml").string()),
              0);
    EXPECT_EQ(sectionxml, &program_schema);
    // Cleared so later tests are not left with a pointer to this test's local document.
    sectionxml = nullptr;
}

// qvhalf_load registers in all three registries and then returns false; the loader must remove
// those entries before unloading the library.
TEST_F(ModulesTest, AFailedLoadTakesBackWhatTheModuleRegistered) {
    install(dir, "libqvhalf.so");
    write_schema(dir / "qvhalf.xml", "<sections></sections>\n");
    ASSERT_FALSE(processors.Has(STAGE_RESPHEADER));
    EXPECT_EQ(module_load("qvhalf", (dir / "libqvhalf.so").string(), (dir / "qvhalf.xml").string()),
              0);
    EXPECT_NE(logged().find("failed to load " + (dir / "libqvhalf.so").string()),
              std::string::npos);
    // The library is unloaded: none of its functions may be left to call.
    EXPECT_FALSE(processors.Has(STAGE_RESPHEADER));
    // With nothing registered for the stage, hooks return 0 and an unknown protocol returns -1.
    EXPECT_EQ(hooks.Execute(HOOK_CONFIGURE, nullptr, nullptr), 0);
    EXPECT_FALSE(protocols.Has("wais"));
    EXPECT_EQ(protocols.Execute("wais", nullptr), -1);
}

TEST_F(ModulesTest, MissingDirectoryIsLogged) {
    // The logged message is expected to contain moduledir exactly as set, trailing slash included.
    moduledir = (dir / "absent/").string();
    modules_load();
    EXPECT_NE(logged().find("cannot read module directory " + moduledir), std::string::npos);
}

// qvtest has no qvtest_loop_safe, so its hook must run on another thread; qvsafe's loop-safe
// function returns true, so its hook stays on the loop's thread.
TEST_F(ModulesTest, ModuleFunctionsLeaveTheLoopUnlessTheModuleDeclaresThemLoopSafe) {
    const std::string schema = "<sections></sections>\n";
    install(dir, "libqvtest.so");  // an older module: declares nothing
    write_schema(dir / "qvtest.xml", schema);
    install(dir, "libqvsafe.so");
    write_schema(dir / "qvsafe.xml", schema);
    ASSERT_EQ(module_load("qvtest", (dir / "libqvtest.so").string(), (dir / "qvtest.xml").string()),
              1);
    ASSERT_EQ(module_load("qvsafe", (dir / "libqvsafe.so").string(), (dir / "qvsafe.xml").string()),
              1);

    EventLoop loop(256 * 1024);
    // undeclared starts as this thread's id, so the check below passes only if the hook wrote a
    // different thread's id.
    pthread_t undeclared = pthread_self(), declared{};
    int undeclared_result = 0, declared_result = 0;
    loop.spawn([&] {
        undeclared_result = hooks.Execute(HOOK_POSTRESPMOD, &undeclared, nullptr);
        declared_result = hooks.Execute(HOOK_PRERESPMOD, &declared, nullptr);
    });
    loop.run_until_idle();
    EXPECT_EQ(undeclared_result, 7);
    EXPECT_EQ(declared_result, 8);
    EXPECT_FALSE(pthread_equal(undeclared, pthread_self()));  // on an offload thread
    EXPECT_TRUE(pthread_equal(declared, pthread_self()));     // on the loop's own thread
}

}  // namespace
