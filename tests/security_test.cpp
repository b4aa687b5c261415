// Hostile input through the running server: domain names that climb out of
// the definition tree, tag selections written to break out of their SQL
// literal, definition files whose entities reach for the network, and a
// module directory holding things that are not shared objects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kestrel_store.hpp"
#include "session_client.hpp"
#include "test_support.hpp"

namespace {

using namespace zqtest;
namespace fs = std::filesystem;

KestrelStore *_store = nullptr;  // one packet store for the whole program

// Three packets; the tags hold quotes, a backslash and a comma list.
[[maybe_unused]] auto *const _environment = ::testing::AddGlobalTestEnvironment(
    new zqtest::SharedEnvironment<KestrelStore>(&_store, [] {
        std::vector<HkPacket> packets;
        for (unsigned i = 1; i <= 3; i++) {
            HkPacket p;
            p.seq = i;
            p.scet = 10.0 * i;
            p.accepted = static_cast<uint8_t>(i);
            packets.push_back(p);
        }
        _store->add(packets);
        _store->tag("alpha", {1});
        _store->sql("INSERT INTO tags (display_name) VALUES ('o''brien'), ('back\\\\slash');\n"
                    "INSERT INTO packet_tags (packet_id, tag_id) SELECT p.id, t.id FROM packets p, tags t "
                    "WHERE p.seq_count = 2 AND t.display_name = 'o''brien';\n"
                    "INSERT INTO packet_tags (packet_id, tag_id) SELECT p.id, t.id FROM packets p, tags t "
                    "WHERE p.seq_count = 3 AND t.display_name = 'back\\\\slash';\n");
    }));

const std::string SAMPLES = std::string(ZQ_SOURCE_DIR) + "/config/definitions";

// A copy of the sample definitions that a test may add files to.
struct DefinitionCopy {
    TempDir dir;
    std::string root = dir.path() + "/definitions";
    DefinitionCopy() { fs::copy(SAMPLES, root, fs::copy_options::recursive); }
};

std::string global_with(const std::string &config_root, const std::string &server_root = ZQ_TEST_BIN_DIR)
{
    return "config root = " + config_root + "\nserver root = " + server_root + "\n";
}

TEST(Security, DomainNamesThatClimbOutOfTheTreeAreRefused)
{
    DefinitionCopy defs;
    // Beside the tree, a definition file that would answer every climb.
    const std::string outside = defs.dir.path() + "/outside";
    fs::create_directories(outside + "/mag/hk");
    defs.dir.write("outside/stolen.xml",
                   "<?xml version=\"1.0\"?>\n<!DOCTYPE definitions SYSTEM \"" + SAMPLES +
                       "/zqlibd.dtd\">\n<definitions><item name=\"stolen\" string=\"secret\"/></definitions>\n");
    Server s(global_with(defs.root), true, _store->mission_section());
    const char *climbs[] = {
        "1.0 kestrel ../outside mag hk",        "1.0 kestrel kestrel1 ../../outside hk",
        "1.0 ../outside kestrel1 mag hk",        "1.0 kestrel kestrel1 mag ../../../outside",
        "1.0 kestrel kestrel1 mag hk/../hk",     "1.0 kestrel /tmp mag hk",
        "1.0 kestrel kestrel1/.. mag hk",        "1.0 kestrel .. mag hk",
        "1.0 kestrel kestrel1 . hk",             "1.0 kestrel kestrel1 mag/../../../outside hk",
    };
    Client c(s);
    for (const char *request : climbs) {
        EXPECT_EQ(c.call(3, request), -8) << request;
        c.call(2, "message");
        EXPECT_EQ(std::string(c.last().begin() + 8, c.last().end() - 1), "Invalid domain names.") << request;
    }
    EXPECT_EQ(s.log().find(outside), std::string::npos) << s.log();
    ASSERT_EQ(c.select_kestrel(), 0) << s.log();
    EXPECT_EQ(c.call(9, "stolen"), -7);
}

TEST(Security, TagSelectionsStayOneLiteral)
{
    Server s(KestrelStore::global_section(), true, _store->mission_section());
    Client c(s);
    ASSERT_EQ(c.select_kestrel(), 0) << s.log();
    struct Case {
        const char *tags;
        std::vector<int64_t> events;  // mag_cmd_accepted of each event served
    };
    const Case cases[] = {
        {"alpha", {1}},
        {"o'brien", {2}},
        {"back\\slash", {3}},
        {"alpha,o'brien", {1, 2}},
        {"alpha' OR '1'='1", {}},
        {"alpha') OR 1=1 -- ", {}},
        {"alpha', NULL, FALSE); DELETE FROM packets; -- ", {}},
        {"alpha\\' OR 1=1 #", {}},
        {"\\", {}},
        {"'", {}},
        {"\" OR \"\"=\"", {}},
        {"alpha' UNION SELECT * FROM packets -- ", {}},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(c.call(4, k.tags), 0) << k.tags;
        std::vector<int64_t> seen;
        int32_t status;
        while ((status = c.call(5)) == 0 && seen.size() < 5)
            seen.push_back(c.long_item("mag_cmd_accepted"));
        EXPECT_EQ(status, -6) << k.tags;  // the end of the data, not a failed statement
        EXPECT_EQ(seen, k.events) << k.tags;
    }
    EXPECT_EQ(_store->sql("SELECT COUNT(*) AS n FROM packets;"), "n\n3\n");
    EXPECT_FALSE(contains(s.log(), "mysql_error: You have an error in your SQL syntax"));
}

// A loopback listener that counts the connections made to it.
class Trap {
public:
    Trap()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        watcher_ = std::thread([this] {
            while (!done_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) == 1) {
                    close(accept(fd_, nullptr, nullptr));
                    hits_++;
                }
            }
        });
    }
    ~Trap()
    {
        done_ = true;
        watcher_.join();
        close(fd_);
    }
    const std::string &url() const { return url_; }
    int hits() const { return hits_; }

private:
    int fd_;
    std::string url_;
    std::atomic<bool> done_{false};
    std::atomic<int> hits_{0};
    std::thread watcher_;
};

TEST(Security, EntitiesNeverReachTheNetwork)
{
    Trap trap;
    DefinitionCopy defs;
    Server s(global_with(defs.root), true, _store->mission_section());
    const std::string dtd = "\"" + SAMPLES + "/zqlibd.dtd\"";
    const std::string variants[] = {
        // The document type itself.
        "<!DOCTYPE definitions SYSTEM \"" + trap.url() + "/zqlibd.dtd\">\n<definitions/>",
        // An external parameter entity in the internal subset.
        "<!DOCTYPE definitions SYSTEM " + dtd + " [\n<!ENTITY % remote SYSTEM \"" + trap.url() +
            "/p.dtd\">\n%remote;\n]>\n<definitions/>",
        // An external general entity in the content.
        "<!DOCTYPE definitions SYSTEM " + dtd + " [\n<!ENTITY ext SYSTEM \"" + trap.url() +
            "/ext.xml\">\n]>\n<definitions>&ext;</definitions>",
        // A public identifier with a network system literal.
        "<!DOCTYPE definitions PUBLIC \"-//zq//x\" \"" + trap.url() + "/pub.dtd\">\n<definitions/>",
        // An ftp one.
        "<!DOCTYPE definitions SYSTEM " + dtd + " [\n<!ENTITY ext SYSTEM \"ftp://127.0.0.1:" +
            trap.url().substr(trap.url().rfind(':') + 1) + "/x\">\n]>\n<definitions>&ext;</definitions>",
    };
    for (const std::string &v : variants) {
        // The common directory is read by the item and the event scans.
        defs.dir.write("definitions/kestrel/common/mag/net.xml", "<?xml version=\"1.0\"?>\n" + v + "\n");
        Client c(s);
        EXPECT_EQ(c.select_kestrel(), -1) << v;
        EXPECT_EQ(trap.hits(), 0) << v;
    }
    fs::remove(defs.root + "/kestrel/common/mag/net.xml");
    Client c(s);
    EXPECT_EQ(c.select_kestrel(), 0) << s.log();
    EXPECT_EQ(trap.hits(), 0);
}

TEST(Security, ModuleDirectoryWithThingsThatAreNotSharedObjects)
{
    TempDir server_root;
    const std::string modules = server_root.path() + "/modules";
    fs::create_directories(modules + "/dir.so");
    for (const char *m : {"calib.so", "magwave.so"})
        fs::copy_file(std::string(ZQ_TEST_BIN_DIR) + "/modules/" + m, modules + "/" + m);
    server_root.write("modules/text.so", "not a shared object\n");
    server_root.write("modules/empty.so", "");
    server_root.write("modules/script.so", "#!/bin/sh\necho hello\n");
    server_root.write("modules/notes.txt", "ignored\n");
    ASSERT_EQ(mkfifo((modules + "/fifo.so").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", modules + "/zero.so");
    fs::create_symlink(modules + "/nowhere", modules + "/dangling.so");
    // The sample module loaded through a link is still a module.
    fs::create_symlink(modules + "/magwave.so", modules + "/linked.so");

    Server s(global_with(SAMPLES, server_root.path()), true, _store->mission_section());
    Client c(s);
    ASSERT_EQ(c.select_kestrel(), 0) << s.log();
    ASSERT_EQ(c.call(4, ""), 0);
    ASSERT_EQ(c.call(5), 0);
    EXPECT_EQ(c.long_item("mag_cmd_accepted"), 1);
    // Every one that is not a shared object costs a line and nothing else.
    const std::string log = s.log();
    for (const char *bad : {"text.so", "empty.so", "script.so", "dir.so", "fifo.so", "zero.so", "dangling.so"})
        EXPECT_TRUE(contains(log, std::string("/modules/") + bad)) << bad << "\n" << log;
    EXPECT_FALSE(contains(log, "notes.txt"));
    EXPECT_FALSE(contains(log, "/modules/linked.so"));
}

}  // namespace
