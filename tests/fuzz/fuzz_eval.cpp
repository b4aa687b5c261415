// The expression tokenizer, parser and evaluator: the input's first byte
// chooses the requested type, the text up to the first NUL is the expression
// and the bytes after it are the event. Expressions may name the demo
// mission's items, which are cut out of those event bytes, and call the
// sample modules' functions.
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

char _names[4][16] = {"kestrel", "kestrel1", "mag", "hk"};
msie _domain = {_names[0], _names[1], _names[2], _names[3]};
eval *_eval = nullptr;  // over the hk items of kestrel1, for the whole run

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zqfuzz::kestrel_config();
    itemdb *db = nullptr;
    func *f = nullptr;
    if (itemdb_init(&db, &_domain) != 0 || func_init(&f) != 0 || eval_init(&_eval, db, f) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int32_t type = data[0] % 5;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t text_len = strnlen(text, size - 1);
    std::string expr(text, text_len);
    const uint8_t *event = data + 1 + text_len + (text_len < size - 1 ? 1 : 0);
    int32_t event_len = static_cast<int32_t>(data + size - event);
    val *v = nullptr;
    if (eval_expr(_eval, event, event_len, expr.c_str(), &v, type) == 0 && v)
        val_free(v);
    v = nullptr;
    if (eval_get_item(_eval, event, event_len, expr.c_str(), &v, type) == 0 && v)
        val_free(v);
    else if (v)
        val_free(v);
    return 0;
}
