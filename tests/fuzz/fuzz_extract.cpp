// Extraction layouts: the input's first byte chooses the item's type, the
// next eight lines are the layout texts (base, offset, width, nelem, eskip,
// nblk, bskip, signed; numbers or expressions) and the rest is the event.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "eval.hpp"
#include "extract.hpp"
#include "func.hpp"
#include "fuzz_support.hpp"
#include "itemdb.hpp"
#include "val.hpp"

namespace {

eval _eval{};  // no item database: layouts are numbers and calls

constexpr int32_t TYPES[] = {ZQ_CHAR, ZQ_LONG, ZQ_FLOAT, ZQ_DOUBLE};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zqfuzz::quiet_config();
    _config->module_dir = xstrdup(ZQ_FUZZ_MODULE_DIR);
    if (func_init(&_eval.func) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string texts[8];
    size_t pos = 0;
    for (std::string &t : texts) {
        size_t end = rest.find('\n', pos);
        if (end == std::string::npos)
            return 0;
        t = rest.substr(pos, end - pos);
        pos = end + 1;
    }
    std::string event = rest.substr(pos);
    extract x{texts[1].data(), texts[2].data(), texts[4].data(), texts[3].data(),
              texts[6].data(), texts[5].data(), texts[7].data(), texts[0].data()};
    char name[] = "field";
    item it{name, nullptr};
    itemdef def{};
    def.item = &it;
    def.kind = ITEMDEF_EXTRACT;
    def.type = TYPES[data[0] % 4];
    val *v = nullptr;
    const auto *bytes = reinterpret_cast<const unsigned char *>(event.data());
    if (extract_decommutate(&x, &_eval, event.empty() ? nullptr : bytes, static_cast<int32_t>(event.size()), &v,
                            &def) == 0)
        val_free(v);
    return 0;
}
