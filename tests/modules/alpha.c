/* The smallest valid module: registers "alpha", which always succeeds. */
#include "zqlib/module.h"

static int32_t alpha(int32_t argc, void **argv)
{
    (void)argc;
    (void)argv;
    return 0;
}

int32_t module_init(struct func *registry)
{
    return func_add(registry, "alpha", alpha);
}
