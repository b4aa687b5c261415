// Definition file loading: the input is one definition file of a domain's
// instrument directory, which both the item and the event scans read. A
// fixed event file in the mission directory completes the domain, so an
// input that loads is then evaluated: every item it defines, as every type,
// over a fixed event.
#include <libxml/xmlerror.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eval.hpp"
#include "func.hpp"
#include "fuzz_support.hpp"
#include "itemdb.hpp"
#include "val.hpp"

namespace {

char _names[4][8] = {"m", "s", "i", "e"};
msie _domain = {_names[0], _names[1], _names[2], _names[3]};
func *_func = nullptr;  // the sample modules, loaded once
std::string _file;      // where the input goes

constexpr const char *EVENT_FILE =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE definitions SYSTEM \"../zqlibd.dtd\">\n"
    "<definitions>\n"
    "  <event name=\"e\" rindex=\"0\" lindex=\"0\" apid=\"928\" first=\"1\" last=\"1\" maxsize=\"64\"/>\n"
    "</definitions>\n";

// libxml2 reports every flaw of an input on standard error; the daemon's
// own log lines already go nowhere.
void no_report(void *, const char *, ...) {}

void copy_file(const std::string &from, const std::string &to)
{
    std::string cmd = "cp '" + from + "' '" + to + "'";
    if (system(cmd.c_str()) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string root = zqfuzz::scratch_dir() + "/defs";
    for (const char *d : {"", "/m", "/m/s", "/m/s/i", "/m/s/i/e"})
        mkdir((root + d).c_str(), 0755);
    copy_file(ZQ_SOURCE_DIR "/config/definitions/zqlibd.dtd", root + "/zqlibd.dtd");
    zqfuzz::write_file(root + "/m/event.xml", EVENT_FILE, strlen(EVENT_FILE));
    _file = root + "/m/s/i/input.xml";
    zqfuzz::quiet_config();
    _config->config_root = xstrdup(root.c_str());
    _config->module_dir = xstrdup(ZQ_FUZZ_MODULE_DIR);
    mission_cfg *m = new_mission_cfg("m");
    m->db_host = xstrdup("127.0.0.1");
    if (func_init(&_func) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zqfuzz::write_file(_file, data, size);
    xmlSetGenericErrorFunc(nullptr, no_report);
    itemdb *db = nullptr;
    if (itemdb_init(&db, &_domain) != 0)
        return 0;
    eval *e = nullptr;
    if (eval_init(&e, db, _func) != 0)
        abort();
    static const unsigned char event[32] = {0x0b, 0xa0, 0xc0, 0x01, 0x00, 0x15, 0x12, 0x34, 0x56, 0x78, 0x9a,
                                            0xbc, 0x01, 0x02, 0x08, 0x66, 0xfe, 0x00, 0x08, 0x00, 0x07, 0xff,
                                            0x07, 0x01, 0x4d, 0x02, 0xbe, 0xef, 0x80, 0x00, 0x00, 0x01};
    for (rbtree *tree : {db->items, db->common_items}) {
        if (!tree)
            continue;
        for (rbtree_node *n = tree->last; n; n = n->prev) {
            const item *it = static_cast<const item *>(n->data);
            for (int32_t type = ZQ_CHAR; type <= ZQ_DOUBLE; type++) {
                val *v = nullptr;
                eval_get_item(e, event, sizeof event, it->name, &v, type);
                if (v)
                    val_free(v);
            }
        }
    }
    eval_free(e);
    itemdb_free(db);
    return 0;
}
