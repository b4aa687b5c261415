/* Registers names that the registry must accept or refuse, keeping every
 * result; the function "results" hands them back in its result slot as four
 * int32_t in a buffer from the daemon's xmalloc. */
#include <string.h>

#include "zqlib/module.h"

static int32_t codes[4];

static int32_t first(int32_t argc, void **argv)
{
    (void)argc;
    (void)argv;
    return 1;
}

static int32_t second(int32_t argc, void **argv)
{
    (void)argc;
    (void)argv;
    return 2;
}

static int32_t results(int32_t argc, void **argv)
{
    if (argc != 1 || argv[0])
        return -1;
    int32_t *out = xmalloc(sizeof codes);
    memcpy(out, codes, sizeof codes);
    argv[0] = out;
    return 0;
}

int32_t module_init(struct func *registry)
{
    char name[101];
    codes[0] = func_add(registry, "scale", first);
    codes[1] = func_add(registry, "Scale", second);
    memset(name, 'n', 99);
    name[99] = '\0';
    codes[2] = func_add(registry, name, first);
    name[99] = 'n';
    name[100] = '\0';
    codes[3] = func_add(registry, name, second);
    return func_add(registry, "results", results);
}
