/* Registers "halfway" and then reports a failed initialisation: the
 * function registered before the failure stays callable. */
#include "zqlib/module.h"

static int32_t halfway(int32_t argc, void **argv)
{
    (void)argc;
    (void)argv;
    return 7;
}

int32_t module_init(struct func *registry)
{
    func_add(registry, "halfway", halfway);
    return 1;
}
