/* Event hooks for the event builder tests, each doing one thing the builder
 * must cope with:
 *   quadruple   postprocessor: every byte b becomes the four bytes b, b+1,
 *               b+2, b+3; fails when the output buffer is too small
 *   overrun     postprocessor: reports one byte more than its buffer holds
 *   emptyout    postprocessor: reports an empty output
 *   postfail    postprocessor: fails
 *   prefail     preprocessor: fails
 *   prenull     preprocessor: succeeds but leaves no packet in the slot
 *   substitute  preprocessor: hands back a packet of its own, 12 bytes
 *               "substituted!" with the incoming packet's header fields and
 *               the preprocessed flag 3 */
#include <string.h>

#include "zqlib/module.h"

static int32_t quadruple(int32_t argc, void **argv)
{
    if (argc != 2)
        return -1;
    const evtbuf *in = argv[0];
    evtbuf *out = argv[1];
    if ((uint64_t)in->len * 4 > out->size)
        return -1;
    for (uint32_t i = 0; i < in->len; i++)
        for (int k = 0; k < 4; k++)
            out->data[4 * i + k] = (unsigned char)(in->data[i] + k);
    out->len = in->len * 4;
    return 0;
}

static int32_t overrun(int32_t argc, void **argv)
{
    (void)argc;
    evtbuf *out = argv[1];
    out->len = out->size + 1;
    return 0;
}

static int32_t emptyout(int32_t argc, void **argv)
{
    (void)argc;
    evtbuf *out = argv[1];
    out->len = 0;
    return 0;
}

static int32_t fails(int32_t argc, void **argv)
{
    (void)argc;
    (void)argv;
    return 1;
}

static int32_t prenull(int32_t argc, void **argv)
{
    (void)argc;
    argv[0] = NULL;
    return 0;
}

static unsigned char substitute_bytes[] = "substituted!";
static packet substitute_packet;

static int32_t substitute(int32_t argc, void **argv)
{
    if (argc != 1)
        return -1;
    substitute_packet = *(const packet *)argv[0];
    substitute_packet.data = substitute_bytes;
    substitute_packet.datalen = (uint32_t)strlen((const char *)substitute_bytes);
    substitute_packet.preprocessed = 3;
    argv[0] = &substitute_packet;
    return 0;
}

int32_t module_init(struct func *registry)
{
    func_add(registry, "quadruple", quadruple);
    func_add(registry, "overrun", overrun);
    func_add(registry, "emptyout", emptyout);
    func_add(registry, "postfail", fails);
    func_add(registry, "prefail", fails);
    func_add(registry, "prenull", prenull);
    func_add(registry, "substitute", substitute);
    return 0;
}
