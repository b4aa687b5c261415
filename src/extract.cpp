#include "extract.hpp"

#include <climits>
#include <cstring>
#include <initializer_list>

#include "eval.hpp"
#include "itemdb.hpp"
#include "log.hpp"
#include "util.hpp"
#include "val.hpp"

namespace {

// Wide enough for any element position a layout of 32-bit attributes can
// name: nelem * (width + eskip) alone may pass 2^63.
using wide = __int128;

wide floor_div8(wide x)
{
    return x >= 0 ? x / 8 : -((-x + 7) / 8);
}

const char *item_name(const itemdef *d)
{
    return d->item ? d->item->name : "";
}

// Whether every byte that the layout's elements touch lies inside the event.
// An element's start is an affine function of its block and element index,
// so the lowest and highest starts are among the four corners of the index
// range, and checking those bounds every element.
bool layout_inside(const extract_request &r, int32_t len)
{
    const wide step = wide{r.width} + r.eskip;
    const wide block = wide{r.nelem} * step + r.bskip;
    wide lo = 0, hi = 0;
    bool first = true;
    for (wide i : {wide{0}, wide{r.nblk} - 1}) {
        for (wide j : {wide{0}, wide{r.nelem} - 1}) {
            wide start = r.offset + i * block + j * step;
            if (first || start < lo)
                lo = start;
            if (first || start > hi)
                hi = start;
            first = false;
        }
    }
    wide first_byte = r.base + floor_div8(lo);
    wide last_byte = r.base + floor_div8(hi + r.width - 1);
    return first_byte >= 0 && last_byte < len;
}

// The width bits at bit position pos of the event, gathered a byte at a time;
// the first bit read becomes the most significant. A field at bit 4 of width
// 64 takes 4 bits of its first byte, 7 whole bytes and 4 bits of the ninth.
uint64_t read_bits(const unsigned char *data, int64_t pos, int32_t width)
{
    const unsigned char *p = data + pos / 8;      // pos >= 0 once the layout is checked
    int32_t bit = static_cast<int32_t>(pos % 8);  // counted from the byte's most significant bit
    uint64_t v = 0;
    for (int32_t need = width; need > 0; p++, bit = 0) {
        int32_t take = 8 - bit < need ? 8 - bit : need;
        uint32_t chunk = (static_cast<uint32_t>(*p) >> (8 - bit - take)) & ((1u << take) - 1);
        v = (v << take) | chunk;
        need -= take;
    }
    return v;
}

void store(val *out, int32_t index, uint64_t v)
{
    switch (out->type) {
    case ZQ_LONG:
        static_cast<int64_t *>(out->data)[index] = static_cast<int64_t>(v);
        break;
    case ZQ_DOUBLE:
        memcpy(static_cast<double *>(out->data) + index, &v, sizeof(double));
        break;
    case ZQ_FLOAT: {
        auto low = static_cast<uint32_t>(v);
        memcpy(static_cast<float *>(out->data) + index, &low, sizeof(float));
        break;
    }
    default:
        static_cast<char *>(out->data)[index] = static_cast<char>(v & 0xff);
        break;
    }
}

}  // namespace

int32_t make_request(const extract *x, eval *e, const unsigned char *data, int32_t len,
                     extract_request *req)
{
    ZQ_ASSERT(x);
    ZQ_ASSERT(e);
    ZQ_ASSERT(req);
    if (eval_kept_layout(e, x, data, len, req))
        return 0;
    const struct {
        const char *text;
        int32_t *slot;
    } order[] = {
        {x->base, &req->base},   {x->offset, &req->offset}, {x->width, &req->width},
        {x->eskip, &req->eskip}, {x->nelem, &req->nelem},   {x->bskip, &req->bskip},
        {x->nblk, &req->nblk},   {x->issigned, &req->issigned},
    };
    for (const auto &a : order) {
        ZQ_ASSERT(a.text);
        if (eval_get_int(e, data, len, a.text, a.slot) != 0)
            return -1;
    }
    eval_keep_layout(e, x, req);
    return 0;
}

int32_t extract_decommutate(const extract *x, eval *e, const unsigned char *data, int32_t len,
                            val **out, const itemdef *d)
{
    ZQ_ASSERT(out);
    ZQ_ASSERT(d);
    *out = nullptr;
    uint32_t type = d->type == ZQ_INT ? uint32_t{ZQ_LONG} : static_cast<uint32_t>(d->type);
    extract_request r;
    if (make_request(x, e, data, len, &r) != 0)
        return -1;
    if (r.width > 64) {
        log_e("object too big, 64bits is the max\n");
        return -2;
    }
    // A val holds at least one element.
    if (r.nelem < 1 || r.nblk < 1) {
        log_e("[%s] extract layout gives no elements (nelem %d, nblk %d)\n", item_name(d), r.nelem,
              r.nblk);
        return -1;
    }
    // Without event bytes nothing can be extracted, not even a field of no
    // bits. Checking the whole layout first also keeps a count read from a
    // damaged event from sizing a value it could never fill.
    if (!data || len <= 0 || r.width < 0 || (r.width > 0 && !layout_inside(r, len))) {
        log_e("[%s] extract tried to index past end of buffer\n", item_name(d));
        return -3;
    }
    // ... and no more elements than the event has bits, nor more than
    // INT32_MAX bytes. Only fields of no bits, or layouts that step back over
    // the same bits, get here with more: a count read from a damaged event
    // would otherwise size a value of a gigabyte from a single byte.
    int64_t count = int64_t{r.nelem} * r.nblk;
    if (count > int64_t{len} * 8 || count > INT32_MAX / get_size(type, 1)) {
        log_e("[%s] extract layout of %lld elements is too large\n", item_name(d),
              static_cast<long long>(count));
        return -1;
    }

    val *v = val_alloc(type, static_cast<int32_t>(count));
    if (r.width == 0) {
        memset(v->data, 0, static_cast<size_t>(v->size));
        *out = v;
        return 0;
    }
    const uint64_t sign = uint64_t{1} << (r.width - 1);
    int64_t pos = int64_t{r.base} * 8 + r.offset;  // from the event's first bit
    int32_t index = 0;
    for (int32_t i = 0; i < r.nblk; i++) {
        for (int32_t j = 0; j < r.nelem; j++) {
            uint64_t bits = read_bits(data, pos, r.width);
            if (r.issigned && r.width < 64 && (bits & sign))
                bits |= ~uint64_t{0} << r.width;
            store(v, index++, bits);
            pos += int64_t{r.width} + r.eskip;
        }
        pos += r.bskip;
    }
    *out = v;
    return 0;
}
