/* A shared object with a function but no module_init: the loader must close
 * it again without registering anything. */
#include "zqlib/module.h"

int32_t orphan(int32_t argc, void **argv)
{
    (void)argc;
    (void)argv;
    return 0;
}
