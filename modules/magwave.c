/* magwave: event hooks for the Kestrel MAG burst waveform (event kind
 * "waveform"), usable as they are by any instrument with the same layout.
 *
 * ccsds_crc16 (packet preprocessor)
 *   Checks a packet's error control field: its last two bytes hold, most
 *   significant byte first, the CRC-16 of all bytes before them (polynomial
 *   x^16 + x^12 + x^5 + 1, register preset to all ones, no reflection, no
 *   final inversion; "123456789" gives 0x29B1). A packet that passes loses
 *   the two bytes (datalen - 2), so rindex need not drop them, and is marked
 *   preprocessed (bit 0). A packet that fails, or is too short to hold a
 *   field and a byte to check, fails the call: the event it belongs to is
 *   not delivered, and the next request goes on behind that packet.
 *
 * magwave_unpack (event postprocessor)
 *   The event starts with a 16-byte header: the primary header (6 bytes),
 *   the time (6), the status word (2) and the number of samples n in the
 *   whole event (bytes 14 and 15, most significant first). Behind it come n
 *   12-bit two's-complement samples packed two in three bytes, most
 *   significant bits first (an odd last sample takes two bytes, the low four
 *   bits of the second unused). The output is the header unchanged followed
 *   by every sample as a 16-bit two's-complement word, most significant
 *   byte first: 16 + 2n bytes, which the event kind's maxsize must reserve.
 *   An event holding fewer packed bytes than n samples need (a segment went
 *   missing on a sequence the builder did not notice) or an output buffer
 *   too small fails the call; bytes behind the last sample are padding and
 *   are dropped.
 */
#include <stdint.h>
#include <string.h>

#include "zqlib/module.h"

enum { WAVE_HEADER = 16, WAVE_COUNT_AT = 14, CRC_BYTES = 2 };

static uint16_t crc16(const unsigned char *p, uint32_t n)
{
    uint16_t crc = 0xFFFF;
    for (uint32_t i = 0; i < n; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

static int32_t ccsds_crc16(int32_t argc, void **argv)
{
    if (argc != 1 || !argv[0])
        return -1;
    packet *p = argv[0];
    if (p->datalen <= CRC_BYTES)
        return -1;
    uint32_t n = p->datalen - CRC_BYTES;
    uint16_t sent = (uint16_t)((p->data[n] << 8) | p->data[n + 1]);
    if (crc16(p->data, n) != sent)
        return -1;
    p->datalen = n;
    p->preprocessed |= 1;
    return 0;
}

/* The low 12 bits of v as a two's-complement number, written as 16 bits. */
static void put_sample(unsigned char *out, unsigned v)
{
    int s = (v & 0x800) ? (int)v - 0x1000 : (int)v;
    uint16_t w = (uint16_t)s;
    out[0] = (unsigned char)(w >> 8);
    out[1] = (unsigned char)w;
}

static int32_t magwave_unpack(int32_t argc, void **argv)
{
    if (argc != 2 || !argv[0] || !argv[1])
        return -1;
    const evtbuf *in = argv[0];
    evtbuf *out = argv[1];
    if (in->len < WAVE_HEADER)
        return -1;
    uint32_t n = ((uint32_t)in->data[WAVE_COUNT_AT] << 8) | in->data[WAVE_COUNT_AT + 1];
    uint32_t packed = (3 * n + 1) / 2;
    uint32_t need = WAVE_HEADER + 2 * n;
    if (in->len - WAVE_HEADER < packed || out->size < need || !out->data)
        return -1;
    memcpy(out->data, in->data, WAVE_HEADER);
    const unsigned char *src = in->data + WAVE_HEADER;
    unsigned char *dst = out->data + WAVE_HEADER;
    for (uint32_t i = 0; i + 1 < n; i += 2, src += 3, dst += 4) {
        put_sample(dst, ((unsigned)src[0] << 4) | (src[1] >> 4));
        put_sample(dst + 2, ((unsigned)(src[1] & 0x0F) << 8) | src[2]);
    }
    if (n % 2)
        put_sample(dst, ((unsigned)src[0] << 4) | (src[1] >> 4));
    out->len = need;
    return 0;
}

int32_t module_init(struct func *registry)
{
    int32_t rc = 0;
    if (func_add(registry, "ccsds_crc16", ccsds_crc16) != 0)
        rc = -1;
    if (func_add(registry, "magwave_unpack", magwave_unpack) != 0)
        rc = -1;
    return rc;
}
