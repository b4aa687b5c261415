/* calib: calibration, unit and bit helpers for item definitions.
 *
 * Calibration and units (double results):
 *   lincal(x, offset, gain)         offset + gain * x
 *   polycal(x, c0, c1, ..., cn)     c0 + c1 x + ... + cn x^n
 *   interp(x, x0, y0, x1, y1, ...)  piecewise linear through the points
 *                                   (x0 < x1 < ...), held at the first or
 *                                   last y outside them
 *   adc(x, bits, lo, hi)            a count of a bits-wide converter whose
 *                                   codes 0 and 2^bits - 1 stand for lo and
 *                                   hi: lo + x (hi - lo) / (2^bits - 1)
 *   c2k(x), k2c(x)                  degrees Celsius to kelvin and back
 * Bits and bytes (long results; bit 0 is the least significant):
 *   bits(x, start, count)           the count bits of x from bit start up
 *   sext(x, width)                  the low width bits of x read as a signed
 *                                   two's-complement number
 *   bswap16(x), bswap32(x)          the low 2 or 4 bytes of x reversed
 *
 * x is a numeric scalar or vector and the result has one element per element
 * of x; every other argument is a numeric scalar. A char argument, a vector
 * where a scalar belongs, a wrong argument count or a parameter out of range
 * fails the call, so a definition mistake shows up as a failed evaluation
 * rather than a plausible wrong number.
 */
#include <math.h>
#include <stdint.h>

#include "zqlib/module.h"

static int numeric(const val *v)
{
    return v->type == ZQ_INT || v->type == ZQ_LONG || v->type == ZQ_FLOAT ||
           v->type == ZQ_DOUBLE;
}

/* The daemon's casts read long, float and double elements; int elements,
 * which only a module's own results would carry, are read here. */
static double elem_d(val *v, int32_t i)
{
    if (v->type == ZQ_INT)
        return ((const int32_t *)v->data)[i];
    return val_double_cast(v, i);
}

static int64_t elem_l(val *v, int32_t i)
{
    if (v->type == ZQ_INT)
        return ((const int32_t *)v->data)[i];
    return val_long_cast(v, i);
}

static int scalar_d(void *arg, double *out)
{
    val *v = arg;
    if (!numeric(v) || v->len != 1)
        return 0;
    *out = elem_d(v, 0);
    return 1;
}

static int scalar_l(void *arg, int64_t *out)
{
    val *v = arg;
    if (!numeric(v) || v->len != 1)
        return 0;
    *out = elem_l(v, 0);
    return 1;
}

/* The input x and a result of its length, or null when x is not numeric. */
static val *result_for(void **argv, uint32_t type)
{
    val *x = argv[1];
    if (!numeric(x))
        return NULL;
    return val_alloc(type, x->len);
}

static int32_t lincal(int32_t argc, void **argv)
{
    double offset, gain;
    if (argc != 4 || !scalar_d(argv[2], &offset) || !scalar_d(argv[3], &gain))
        return -1;
    val *r = result_for(argv, ZQ_DOUBLE);
    if (!r)
        return -1;
    val *x = argv[1];
    double *out = r->data;
    for (int32_t i = 0; i < x->len; i++)
        out[i] = offset + gain * elem_d(x, i);
    argv[0] = r;
    return 0;
}

static int32_t polycal(int32_t argc, void **argv)
{
    double c;
    if (argc < 3)
        return -1;
    for (int32_t k = 2; k < argc; k++)
        if (!scalar_d(argv[k], &c))
            return -1;
    val *r = result_for(argv, ZQ_DOUBLE);
    if (!r)
        return -1;
    val *x = argv[1];
    double *out = r->data;
    for (int32_t i = 0; i < x->len; i++) {
        double xi = elem_d(x, i), acc = 0.0;
        for (int32_t k = argc - 1; k >= 2; k--) /* Horner, highest power first */
            acc = acc * xi + elem_d(argv[k], 0);
        out[i] = acc;
    }
    argv[0] = r;
    return 0;
}

/* Breakpoint k of interp's table: its x, or with y set its y. */
static double point(void **argv, int32_t k, int y)
{
    return elem_d(argv[2 + 2 * k + y], 0);
}

static int32_t interp(int32_t argc, void **argv)
{
    double v;
    int32_t npoints = (argc - 2) / 2;
    if (argc < 6 || (argc - 2) % 2 != 0)
        return -1;
    for (int32_t k = 2; k < argc; k++)
        if (!scalar_d(argv[k], &v) || isnan(v))
            return -1;
    for (int32_t k = 1; k < npoints; k++)
        if (!(point(argv, k - 1, 0) < point(argv, k, 0)))
            return -1;
    val *r = result_for(argv, ZQ_DOUBLE);
    if (!r)
        return -1;
    val *x = argv[1];
    double *out = r->data;
    for (int32_t i = 0; i < x->len; i++) {
        double xi = elem_d(x, i);
        if (isnan(xi)) {
            out[i] = xi;
        } else if (xi <= point(argv, 0, 0)) {
            out[i] = point(argv, 0, 1);
        } else if (xi >= point(argv, npoints - 1, 0)) {
            out[i] = point(argv, npoints - 1, 1);
        } else {
            int32_t k = 1;
            while (xi > point(argv, k, 0))
                k++;
            double x0 = point(argv, k - 1, 0), y0 = point(argv, k - 1, 1);
            double x1 = point(argv, k, 0), y1 = point(argv, k, 1);
            out[i] = y0 + (xi - x0) * (y1 - y0) / (x1 - x0);
        }
    }
    argv[0] = r;
    return 0;
}

static int32_t adc(int32_t argc, void **argv)
{
    int64_t nbits;
    double lo, hi;
    if (argc != 5 || !scalar_l(argv[2], &nbits) || !scalar_d(argv[3], &lo) ||
        !scalar_d(argv[4], &hi) || nbits < 1 || nbits > 63)
        return -1;
    val *r = result_for(argv, ZQ_DOUBLE);
    if (!r)
        return -1;
    val *x = argv[1];
    double *out = r->data;
    double full = ldexp(1.0, (int)nbits) - 1.0;
    for (int32_t i = 0; i < x->len; i++)
        out[i] = lo + elem_d(x, i) * (hi - lo) / full;
    argv[0] = r;
    return 0;
}

static int32_t offset_by(int32_t argc, void **argv, double delta)
{
    if (argc != 2)
        return -1;
    val *r = result_for(argv, ZQ_DOUBLE);
    if (!r)
        return -1;
    val *x = argv[1];
    double *out = r->data;
    for (int32_t i = 0; i < x->len; i++)
        out[i] = elem_d(x, i) + delta;
    argv[0] = r;
    return 0;
}

static int32_t c2k(int32_t argc, void **argv)
{
    return offset_by(argc, argv, 273.15);
}

static int32_t k2c(int32_t argc, void **argv)
{
    return offset_by(argc, argv, -273.15);
}

/* All of x's bits below width set; width 1 to 64. */
static uint64_t low_mask(int64_t width)
{
    return width >= 64 ? UINT64_MAX : ((uint64_t)1 << width) - 1;
}

static int32_t bits(int32_t argc, void **argv)
{
    int64_t start, count;
    if (argc != 4 || !scalar_l(argv[2], &start) || !scalar_l(argv[3], &count) || start < 0 ||
        start > 63 || count < 1 || count > 64 - start)
        return -1;
    val *r = result_for(argv, ZQ_LONG);
    if (!r)
        return -1;
    val *x = argv[1];
    int64_t *out = r->data;
    for (int32_t i = 0; i < x->len; i++)
        out[i] = (int64_t)(((uint64_t)elem_l(x, i) >> start) & low_mask(count));
    argv[0] = r;
    return 0;
}

static int32_t sext(int32_t argc, void **argv)
{
    int64_t width;
    if (argc != 3 || !scalar_l(argv[2], &width) || width < 1 || width > 64)
        return -1;
    val *r = result_for(argv, ZQ_LONG);
    if (!r)
        return -1;
    val *x = argv[1];
    int64_t *out = r->data;
    uint64_t mask = low_mask(width);
    for (int32_t i = 0; i < x->len; i++) {
        uint64_t u = (uint64_t)elem_l(x, i) & mask;
        if ((u >> (width - 1)) & 1)
            u |= ~mask;
        out[i] = (int64_t)u;
    }
    argv[0] = r;
    return 0;
}

static int32_t bswap(int32_t argc, void **argv, int nbytes)
{
    if (argc != 2)
        return -1;
    val *r = result_for(argv, ZQ_LONG);
    if (!r)
        return -1;
    val *x = argv[1];
    int64_t *out = r->data;
    for (int32_t i = 0; i < x->len; i++) {
        uint64_t u = (uint64_t)elem_l(x, i), s = 0;
        for (int b = 0; b < nbytes; b++)
            s = (s << 8) | ((u >> (8 * b)) & 0xFF);
        out[i] = (int64_t)s;
    }
    argv[0] = r;
    return 0;
}

static int32_t bswap16(int32_t argc, void **argv)
{
    return bswap(argc, argv, 2);
}

static int32_t bswap32(int32_t argc, void **argv)
{
    return bswap(argc, argv, 4);
}

static const struct {
    const char *name;
    opfunc fn;
} functions[] = {
    {"lincal", lincal}, {"polycal", polycal}, {"interp", interp},   {"adc", adc},
    {"c2k", c2k},       {"k2c", k2c},         {"bits", bits},       {"sext", sext},
    {"bswap16", bswap16}, {"bswap32", bswap32},
};

/* Registers every function; a name that another module already holds is
 * skipped and makes the initialisation report failure. */
int32_t module_init(struct func *registry)
{
    int32_t rc = 0;
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; i++)
        if (func_add(registry, functions[i].name, functions[i].fn) != 0)
            rc = -1;
    return rc;
}
