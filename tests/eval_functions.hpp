// Functions for calls in the evaluator's tests, following the module calling
// convention: argv[0] is the result slot, the arguments follow.
#pragma once
#include <cstdint>

#include "val.hpp"

namespace zqtest {

// The arguments as decimal digits in the order received: (1, 2, 3) gives 123.
inline int32_t fn_digits(int32_t argc, void **argv)
{
    int64_t s = 0;
    for (int32_t i = 1; i < argc; i++)
        s = s * 10 + val_long_cast(static_cast<val *>(argv[i]), 0);
    val *r = val_alloc(ZQ_LONG, 1);
    *static_cast<int64_t *>(r->data) = s;
    argv[0] = r;
    return 0;
}

// The argument count and whether the result slot came in empty.
inline int32_t fn_argc(int32_t argc, void **argv)
{
    val *r = val_alloc(ZQ_LONG, 2);
    static_cast<int64_t *>(r->data)[0] = argc;
    static_cast<int64_t *>(r->data)[1] = argv[0] == nullptr;
    argv[0] = r;
    return 0;
}

// The type codes of the arguments as received.
inline int32_t fn_types(int32_t argc, void **argv)
{
    val *r = val_alloc(ZQ_LONG, argc - 1);
    for (int32_t i = 1; i < argc; i++)
        static_cast<int64_t *>(r->data)[i - 1] = static_cast<val *>(argv[i])->type;
    argv[0] = r;
    return 0;
}

}  // namespace zqtest
