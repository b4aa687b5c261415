/*
 * Tests the module registry: func_init loads each module found in _config->module_dir, func_find
 * looks a function up by name, and func_free closes every module. The FuncTest fixture copies
 * prebuilt test modules into a temporary directory under chosen names, and load() falls back to
 * that directory when a test has set none. Expected log lines are built from dlerror text gathered
 * in the same way, so the checks hold whatever the platform loader prints. Whether the registry
 * still holds a module is judged with RTLD_NOLOAD, which reports an object only while it stays
 * open.
 */
#include "func.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config.hpp"
#include "test_support.hpp"
#include "xalloc.hpp"

namespace {

namespace fs = std::filesystem;

// What the loader would log for path: dlopen's text, or dlsym's when the
// object opens but lacks module_init.
std::string loader_error(const std::string &path)
{
    // Opened RTLD_LOCAL like any other object; when dlopen fails, its dlerror text is the message
    // the loader would have logged.
    void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!h)
        return dlerror();
    // Clears any earlier error so that the text read after dlsym can only come from that lookup;
    // an object that does have module_init yields "".
    dlerror();
    void *sym = dlsym(h, "module_init");
    std::string text = sym ? "" : dlerror();
    dlclose(h);
    return text;
}

bool is_loaded(const std::string &path)
{
    // RTLD_NOLOAD returns a handle only for an object that is already open and never loads it; the
    // dlclose drops the reference this check itself added.
    void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

// A module directory holding copies of the test modules under chosen names,
// and the registry loaded from it.
class FuncTest : public ::testing::Test {
protected:
    void TearDown() override { func_free(reg); }

    void use_dir(const std::string &dir)
    {
        // Replaces any directory set before, so a test may point the registry elsewhere after
        // SetUp.
        xsafefree(_config->module_dir);
        _config->module_dir = xstrdup(dir.c_str());
    }

    // Copies the test module built as module.so to dir/as and returns the copy's path.
    std::string install(const std::string &module, const std::string &as, const std::string &in = "")
    {
        // With no in given, the copy lands in the fixture's temporary directory.
        std::string to = (in.empty() ? dir.path() : in) + "/" + as;
        fs::copy_file(std::string(ZQ_TEST_MODULE_DIR) + "/" + module + ".so", to);
        return to;
    }

    int32_t load()
    {
        // A directory chosen with use_dir is kept; only an unset one defaults to the temporary
        // directory.
        if (!_config->module_dir)
            use_dir(dir.path());
        return func_init(&reg);
    }

    // Calls name with no arguments and returns its status.
    int32_t call(const char *name)
    {
        opfunc fn = func_find(reg, name);
        EXPECT_NE(fn, nullptr) << name;
        if (!fn)
            return -1000;
        // One slot: argv[0] is the result slot, and the count of 1 means no inputs.
        void *argv[1] = {nullptr};
        return fn(1, argv);
    }

    zqtest::LogCapture log;
    zqtest::TempDir dir;
    func *reg = nullptr;
};

TEST_F(FuncTest, LoadsOnlyFilesEndingInSo)
{
    std::string a = install("alpha", "a.so");
    std::string b = install("sum", "b.txt");
    std::string c = install("failinit", "c.so.1");
    ASSERT_EQ(load(), 0);
    // Only a.so counts: b.txt and c.so.1 do not end in .so, so failinit's halfway is never
    // registered either.
    EXPECT_EQ(reg->nhandles, 1);
    EXPECT_EQ(call("alpha"), 0);
    EXPECT_TRUE(is_loaded(a));
    EXPECT_FALSE(is_loaded(b));
    EXPECT_FALSE(is_loaded(c));
    EXPECT_EQ(func_find(reg, "sum"), nullptr);
    EXPECT_EQ(func_find(reg, "halfway"), nullptr);
    std::string text = log.text();
    EXPECT_NE(text.find("debug(func.cpp): module directory is: " + dir.path() + "\n"), std::string::npos);
    EXPECT_EQ(text.find("could not initialize"), std::string::npos);
}

TEST_F(FuncTest, ModuleWithoutInitIsClosedWithTheLoaderText)
{
    std::string path = install("noinit", "noinit.so");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(reg->nhandles, 0);
    EXPECT_FALSE(is_loaded(path));
    EXPECT_EQ(func_find(reg, "orphan"), nullptr);
    std::string expected = loader_error(path);
    // Makes sure the dlsym branch of loader_error ran, so the check below really compares the
    // missing-symbol text.
    ASSERT_NE(expected.find("module_init"), std::string::npos) << expected;
    EXPECT_NE(log.text().find("error(func.cpp): " + expected + "\n"), std::string::npos) << log.text();
}

TEST_F(FuncTest, UnloadableObjectIsSkippedWithTheLoaderText)
{
    // Fails dlopen; the load as a whole still succeeds and a.so is registered next to it.
    std::string junk = dir.write("junk.so", "not an object\n");
    install("alpha", "a.so");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(reg->nhandles, 1);
    EXPECT_EQ(call("alpha"), 0);
    std::string expected = loader_error(junk);
    ASSERT_FALSE(expected.empty());
    EXPECT_NE(log.text().find("error(func.cpp): " + expected + "\n"), std::string::npos) << log.text();
}

// A FIFO named like a module blocked the loader for good: it was handed to
// the dynamic loader, whose open waits for a writer that never comes.
TEST_F(FuncTest, FifoDeviceAndDirectoryNamedLikeModulesAreSkippedUnopened)
{
    ASSERT_EQ(mkfifo(dir.file("fifo.so").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.so"));
    std::filesystem::create_directory(dir.file("dir.so"));
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling.so"));
    install("alpha", "a.so");
    // The default action of SIGALRM ends the process, so a load that hangs fails within 20
    // seconds.
    alarm(20);  // a blocked load ends the program instead of the run
    ASSERT_EQ(load(), 0);
    alarm(0);
    EXPECT_EQ(reg->nhandles, 1);
    EXPECT_EQ(call("alpha"), 0);
    const std::string text = log.text();
    // The /dev/zero link is refused as well, so the link's target is what gets examined, and the
    // dangling link reports the errno text instead.
    for (const char *name : {"fifo.so", "zero.so", "dir.so"})
        EXPECT_NE(text.find("error(func.cpp): " + dir.file(name) + ": not a regular file\n"), std::string::npos)
            << text;
    EXPECT_NE(text.find("error(func.cpp): " + dir.file("dangling.so") + ": No such file or directory\n"),
              std::string::npos);
}

TEST_F(FuncTest, FailedInitialisationKeepsTheModuleAndWhatItRegistered)
{
    std::string path = install("failinit", "half.so");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(reg->nhandles, 1);
    EXPECT_TRUE(is_loaded(path));
    // Lookup ignores case: failinit registered halfway before its init failed, and that function
    // answers 7.
    EXPECT_EQ(call("HALFWAY"), 7);
    EXPECT_NE(log.text().find("error(func.cpp): could not initialize module: half.so\n"),
              std::string::npos)
        << log.text();
}

TEST_F(FuncTest, NamesAreCaseBlindUniqueAndShorterThan100)
{
    install("names", "names.so");
    ASSERT_EQ(load(), 0);

    opfunc results = func_find(reg, "results");
    ASSERT_NE(results, nullptr);
    void *argv[1] = {nullptr};
    ASSERT_EQ(results(1, argv), 0);
    // results writes the four registration codes into the result slot; the caller frees them with
    // xfree.
    auto *codes = static_cast<int32_t *>(argv[0]);
    // scale, Scale, 99 characters, 100 characters
    EXPECT_EQ(std::vector<int32_t>(codes, codes + 4), (std::vector<int32_t>{0, -3, 0, -1}));
    xfree(codes);

    // 1 is the first scale's answer, so the clashing Scale (code -3) did not replace it.
    EXPECT_EQ(call("SCALE"), 1);  // the first registration kept the name
    EXPECT_EQ(call(std::string(99, 'N').c_str()), 1);

    // A longer name never matches a registered prefix of it.
    std::string hundred(100, 'n');
    // The 100-character name was refused at registration (code -1), and lookup does not fall back
    // to its 99-character prefix.
    EXPECT_EQ(func_find(reg, hundred.c_str()), nullptr);
    std::string text = log.text();
    EXPECT_NE(text.find("error(func.cpp): function name too long >= 100 chars\n"), std::string::npos);
    EXPECT_NE(text.find("error(func.cpp): Unable to find function called: \"" + hundred + "\"\n"),
              std::string::npos);
    // A clash is told by the result alone.
    EXPECT_EQ(text.find("duplicate"), std::string::npos) << text;
    EXPECT_EQ(text.find("could not initialize"), std::string::npos) << text;
}

TEST_F(FuncTest, FirstModuleInDirectoryOrderKeepsAClashingName)
{
    install("scale_lower", "scale_lower.so");
    install("scale_upper", "scale_upper.so");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(reg->nhandles, 2);

    // The module that readdir lists first keeps "Scale": scale_lower answers 1 and scale_upper 2,
    // told apart by d_name[6], the letter after "scale_".
    int32_t first_status = 0;
    DIR *d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, "scale_lower.so") == 0 || strcmp(e->d_name, "scale_upper.so") == 0) {
            first_status = e->d_name[6] == 'l' ? 1 : 2;
            break;
        }
    }
    closedir(d);
    EXPECT_EQ(call("Scale"), first_status);
}

TEST_F(FuncTest, FunctionsFollowTheCallingConvention)
{
    install("sum", "sum.so");
    ASSERT_EQ(load(), 0);
    opfunc sum = func_find(reg, "sum");
    ASSERT_NE(sum, nullptr);

    struct Case {
        std::vector<int64_t> args;
        int64_t total;
    };
    // sum fills argv[0] with an array whose element 0 is argc, counting the result slot, and whose
    // element 1 is the total; {1,2,-10} gives {4,-7}.
    const Case cases[] = {{{}, 0}, {{5}, 5}, {{1, 2, -10}, -7}};
    for (const Case &c : cases) {
        std::vector<int64_t> args = c.args;
        std::vector<void *> argv{nullptr};
        for (int64_t &a : args)
            argv.push_back(&a);
        ASSERT_EQ(sum(static_cast<int32_t>(argv.size()), argv.data()), 0);
        auto *out = static_cast<int64_t *>(argv[0]);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out[0], static_cast<int64_t>(args.size() + 1));
        EXPECT_EQ(out[1], c.total);
        xfree(out);
    }
}

TEST_F(FuncTest, MissingDirectoryFailsWithoutARegistry)
{
    use_dir(dir.file("absent"));
    // The address of log serves only as a non-null marker that is never dereferenced, showing that
    // a failed func_init leaves *f as it was.
    func *untouched = reinterpret_cast<func *>(&log);
    func *f = untouched;
    EXPECT_EQ(func_init(&f), -2);
    EXPECT_EQ(f, untouched);
    EXPECT_NE(log.text().find("error(func.cpp): No such file or directory (line "), std::string::npos)
        << log.text();
}

TEST_F(FuncTest, NoConfiguredDirectoryGivesAnEmptyRegistry)
{
    // The fixture sets no directory, so this path only logs a warning and still returns 0 with an
    // empty registry.
    ASSERT_EQ(_config->module_dir, nullptr);
    ASSERT_EQ(func_init(&reg), 0);
    EXPECT_EQ(reg->nhandles, 0);
    EXPECT_EQ(func_find(reg, "alpha"), nullptr);
    std::string text = log.text();
    EXPECT_NE(text.find("warning(func.cpp): no module dir defined in config, skipping\n"),
              std::string::npos);
    EXPECT_NE(text.find("error(func.cpp): Unable to find function called: \"alpha\"\n"),
              std::string::npos);
}

TEST_F(FuncTest, PathThatDoesNotFitTheBufferIsRefusedNotShortened)
{
    // A directory deep enough that its entries' paths reach 1023 characters
    // (the most that fits with the NUL) and 1024.
    std::string deep = dir.path();
    // Whole 200-character segments are appended, then the string is cut to exactly 850 characters.
    while (deep.size() < 850)
        deep += "/" + std::string(200, 'd');
    deep.resize(850);
    fs::create_directories(deep);
    // room = 1023 - 850 - 1 = 172: fits is 169 + 3 = 172 characters, so deep + "/" + fits is 1023;
    // too_long is one longer at 1024.
    size_t room = 1023 - deep.size() - 1;
    std::string fits = std::string(room - 3, 'f') + ".so";
    std::string too_long = std::string(room - 2, 't') + ".so";
    ASSERT_EQ((deep + "/" + fits).size(), 1023u);

    install("alpha", fits, deep);
    install("sum", too_long, deep);
    use_dir(deep);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(reg->nhandles, 1);
    EXPECT_EQ(call("alpha"), 0);
    EXPECT_EQ(func_find(reg, "sum"), nullptr);
    EXPECT_NE(log.text().find("error(func.cpp): module path too long: " + deep + "/" + too_long + "\n"),
              std::string::npos);
}

// Both modules are closed, the failinit copy included, and a new registry opens them again, so
// halfway still answers 7.
TEST_F(FuncTest, FreeClosesEveryModule)
{
    std::string a = install("alpha", "a.so");
    std::string h = install("failinit", "h.so");
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(reg->nhandles, 2);
    EXPECT_TRUE(is_loaded(a));
    EXPECT_TRUE(is_loaded(h));
    func_free(reg);
    reg = nullptr;
    EXPECT_FALSE(is_loaded(a));
    EXPECT_FALSE(is_loaded(h));

    // Each registry loads the modules afresh.
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(call("alpha"), 0);
    EXPECT_EQ(call("halfway"), 7);
}

}  // namespace
