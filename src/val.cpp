/*
 * Implements the typed values: a pool of val records with their own storage, handed out by
 * val_alloc and returned by the last val_free, plus per-element casts between long, float and
 * double and a whole-vector type conversion. Each val carries an impl holding its reference count,
 * free-list link and true storage capacity; reserve only grows storage, so pooled buffers keep
 * their largest size. val_convert builds the new elements in a second pool val, then swaps storage
 * so the old buffer goes back to the pool.
 */
#include "val.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "log.hpp"
#include "util.hpp"
#include "xalloc.hpp"

val *_val_free_list = nullptr;
int32_t _pool_size = 0;

namespace {

struct type_info {
    const char *name;
    int32_t elem_size;
};

// Indexed by type code.
constexpr type_info TYPES[] = {
    {"char", 1}, {"int", 4}, {"long", 8}, {"float", 4}, {"double", 8},
};
// Counting the table keeps known_type in step with it: any code from NTYPES up is unknown.
constexpr uint32_t NTYPES = sizeof TYPES / sizeof TYPES[0];

bool known_type(uint32_t type)
{
    return type < NTYPES;
}

// Storage is only ever enlarged, so a val that once held a long vector keeps
// room for it and later requests of that size reach no allocator.
void reserve(val *v, int32_t size)
{
    // Example: a pool val with 8 bytes asked for int length 10 needs 40 bytes, so its storage is
    // reallocated to 40 and capacity follows.
    if (size > v->impl->capacity) {
        v->data = xrealloc(v->data, static_cast<size_t>(size));
        v->impl->capacity = size;
    }
}

void check_element(val *v, int32_t index)
{
    ZQ_ASSERT(v);
    ZQ_ASSERT(v->impl);
    ZQ_ASSERT(known_type(v->type));
    ZQ_ASSERT(index >= 0 && index < v->len);
}

template <class T>
T element(val *v, int32_t index)
{
    return static_cast<T *>(v->data)[index];
}

// Truncation toward zero with the limits of To; casting a NaN or an
// out-of-range double straight to an integer is undefined.
template <class To>
To saturate(double d)
{
    constexpr To lo = std::numeric_limits<To>::min();
    constexpr To hi = std::numeric_limits<To>::max();
    // -2^(n-1) and 2^(n-1) are exact doubles for both widths.
    constexpr double lo_d = static_cast<double>(lo);
    // The upper bound is 2^(n-1), one past max, so any d at or above it saturates: for int32, 3e9
    // gives 2147483647, while -2.7 truncates to -2.
    constexpr double hi_d = -lo_d;
    // NaN compares false with every bound, so without this check it would fall through to the
    // cast.
    if (std::isnan(d))
        return 0;
    if (d <= lo_d)
        return lo;
    if (d >= hi_d)
        return hi;
    return static_cast<To>(d);
}

}  // namespace

int64_t val_double_to_long(double d)
{
    return saturate<int64_t>(d);
}

int32_t val_double_to_int(double d)
{
    return saturate<int32_t>(d);
}

int32_t get_size(uint32_t type, int32_t len)
{
    if (!known_type(type)) {
        log_e("unknown type: %d", static_cast<int>(type));
        zq_assert_fail("known_type(type)", __func__, __FILE_NAME__, __LINE__);
    }
    // Multiplied in 64 bits so a large len cannot overflow before the check: double with len
    // 300000000 gives 2.4e9 bytes and fails the assertion.
    int64_t size = static_cast<int64_t>(TYPES[type].elem_size) * len;
    ZQ_ASSERT(size >= 0 && size <= std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(size);
}

val *new_val()
{
    val *v = static_cast<val *>(xcalloc(1, sizeof(val)));
    v->impl = static_cast<val_impl *>(xcalloc(1, sizeof(val_impl)));
    v->data = xcalloc(1, 8);
    v->size = 8;
    v->impl->capacity = 8;
    v->len = 1;
    v->type = ZQ_LONG;
    return v;
}

void grow_pool()
{
    // Checked before adding: from 0, three growths reach 150 silently and the fourth, seeing 150,
    // warns.
    if (_pool_size > VAL_POOL_LIMIT)
        log_w("pool exceeds limit. %d of %d allocated.\n", _pool_size, VAL_POOL_LIMIT);
    for (int32_t i = 0; i < VAL_POOL_GROWTH; i++) {
        val *v = new_val();
        v->impl->next = _val_free_list;
        _val_free_list = v;
        _pool_size++;
    }
}

int32_t val_int_cast(val *v, int32_t index)
{
    check_element(v, index);
    switch (v->type) {
    case ZQ_LONG:
        // Keeps the low 32 bits: the conversion wraps modulo 2^32.
        return static_cast<int32_t>(element<int64_t>(v, index));
    case ZQ_FLOAT:
        return saturate<int32_t>(element<float>(v, index));
    case ZQ_DOUBLE:
        return saturate<int32_t>(element<double>(v, index));
    default:
        log_e("invalid cast to int\n");
        return 0;
    }
}

extern "C" {

val *val_alloc(uint32_t type, int32_t len)
{
    ZQ_ASSERT(len > 0);
    int32_t size = get_size(type, len);
    if (!_val_free_list)
        grow_pool();
    // Takes the head of the free list, which grow_pool has just refilled if it was empty.
    val *v = _val_free_list;
    reserve(v, size);
    _val_free_list = v->impl->next;
    v->type = type;
    v->len = len;
    v->size = size;
    v->impl->next = nullptr;
    // Pool records sit at count 0, so this starts the single reference the caller owns.
    v->impl->refcount = 1;
    return v;
}

void val_free(val *v)
{
    ZQ_ASSERT(v);
    ZQ_ASSERT(v->impl);
    // A released val has count 0, so releasing it again (which would link it
    // into the free list twice and hand it to two owners) is caught here.
    ZQ_ASSERT(v->impl->refcount >= 1);
    // Only the last reference returns the record; its storage stays attached for reuse.
    if (v->impl->refcount > 1) {
        v->impl->refcount--;
        return;
    }
    v->impl->refcount = 0;
    v->impl->next = _val_free_list;
    _val_free_list = v;
}

val *val_retain(val *v)
{
    ZQ_ASSERT(v);
    ZQ_ASSERT(v->impl);
    ZQ_ASSERT(v->impl->refcount >= 1);
    v->impl->refcount++;
    return v;
}

int32_t val_copy(val *dst, val *src)
{
    ZQ_ASSERT(dst);
    ZQ_ASSERT(src);
    ZQ_ASSERT(dst->impl);
    ZQ_ASSERT(src->impl);
    // Copying a val onto itself would memcpy a buffer onto itself; it returns at once instead.
    if (dst == src)
        return 0;
    // dst keeps its own refcount and pool link; only storage contents, type, len and size are
    // replaced.
    reserve(dst, src->size);
    memcpy(dst->data, src->data, static_cast<size_t>(src->size));
    dst->type = src->type;
    dst->len = src->len;
    dst->size = src->size;
    return 0;
}

int32_t val_convert(val *v, uint32_t type)
{
    ZQ_ASSERT(v);
    ZQ_ASSERT(v->impl);
    if (v->type == type)
        return 0;
    // Only numeric targets are built; a char request logs and leaves v as it was.
    if (type == ZQ_CHAR) {
        log_e("invalid cast to CHAR\n");
        return -1;
    }
    // Same len as v, so the element loop below fills exactly the storage of tmp.
    val *tmp = val_alloc(type, v->len);
    for (int32_t i = 0; i < v->len; i++) {
        switch (type) {
        case ZQ_INT:
            static_cast<int32_t *>(tmp->data)[i] = val_int_cast(v, i);
            break;
        case ZQ_LONG:
            static_cast<int64_t *>(tmp->data)[i] = val_long_cast(v, i);
            break;
        case ZQ_FLOAT:
            static_cast<float *>(tmp->data)[i] = val_float_cast(v, i);
            break;
        default:
            static_cast<double *>(tmp->data)[i] = val_double_cast(v, i);
            break;
        }
    }
    // The temporary goes back to the pool carrying the old storage.
    std::swap(v->data, tmp->data);
    std::swap(v->size, tmp->size);
    std::swap(v->impl->capacity, tmp->impl->capacity);
    v->type = type;
    val_free(tmp);
    return 0;
}

int64_t val_long_cast(val *v, int32_t index)
{
    check_element(v, index);
    switch (v->type) {
    case ZQ_LONG:
        return element<int64_t>(v, index);
    case ZQ_FLOAT:
        return saturate<int64_t>(element<float>(v, index));
    case ZQ_DOUBLE:
        return saturate<int64_t>(element<double>(v, index));
    default:
        log_e("invalid cast to long\n");
        return 0;
    }
}

float val_float_cast(val *v, int32_t index)
{
    check_element(v, index);
    switch (v->type) {
    case ZQ_LONG:
        return static_cast<float>(element<int64_t>(v, index));
    case ZQ_FLOAT:
        return element<float>(v, index);
    case ZQ_DOUBLE:
        return static_cast<float>(element<double>(v, index));
    default:
        log_e("invalid cast to float\n");
        return 0.0f;
    }
}

double val_double_cast(val *v, int32_t index)
{
    check_element(v, index);
    switch (v->type) {
    case ZQ_LONG:
        return static_cast<double>(element<int64_t>(v, index));
    case ZQ_FLOAT:
        return element<float>(v, index);
    case ZQ_DOUBLE:
        return element<double>(v, index);
    default:
        log_e("invalid cast to double\n");
        return 0.0;
    }
}

const char *val_type_to_string(uint32_t type)
{
    // Unknown codes give a fixed text instead of ending the process as get_size does.
    return known_type(type) ? TYPES[type].name : "unknown";
}

}  // extern "C"
