// The configuration scanner and parser, over a file holding the input.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = zqfuzz::scratch_dir() + "/zizuz_server.conf";
    zqfuzz::quiet_config();
    zqfuzz::write_file(path, data, size);
    if (config_init(path.c_str()) == 0) {
        config_set_server_name("127.0.0.1");
        config_get_mission_cfg("kestrel");
        config_free();
    }
    return 0;
}
