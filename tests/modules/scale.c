/* Built twice, as scale_lower.so registering "scale" (status 1) and as
 * scale_upper.so registering "SCALE" (status 2): the same name in another
 * letter case, from two modules, so the call's status tells which module
 * kept the name. */
#include "zqlib/module.h"

static int32_t scale(int32_t argc, void **argv)
{
    (void)argc;
    (void)argv;
    return SCALE_STATUS;
}

int32_t module_init(struct func *registry)
{
    return func_add(registry, SCALE_NAME, scale);
}
