/* Registers "sum", a function that follows the expression calling
 * convention with int64_t arguments instead of vals: it checks that the
 * result slot is empty on entry and fills it with a buffer from the daemon's
 * xmalloc holding the count it was given and the sum of its arguments. */
#include "zqlib/module.h"

static int32_t sum(int32_t argc, void **argv)
{
    if (argc < 1 || argv[0])
        return -1;
    int64_t *out = xmalloc(2 * sizeof *out);
    out[0] = argc;
    out[1] = 0;
    for (int32_t i = 1; i < argc; i++)
        out[1] += *(const int64_t *)argv[i];
    argv[0] = out;
    return 0;
}

int32_t module_init(struct func *registry)
{
    return func_add(registry, "sum", sum);
}
