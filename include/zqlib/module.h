/* zqlibd function module interface.
 *
 * A module is a shared object in the daemon's module directory that exports
 * module_init. module_init receives the registry and registers each of the
 * module's functions with func_add. The daemon exports everything declared
 * here with C linkage, so a module (C or C++) resolves these calls against
 * the running daemon.
 *
 * Calling conventions:
 *  - expression function: argc is the number of written arguments plus 1;
 *    argv[0] is null on entry and must receive the result, a val holding one
 *    reference for the caller (an argument returned as the result must be
 *    retained first); argv[1..argc-1] are the argument vals, which belong to
 *    the caller. Return 0 on success, anything else fails the call.
 *  - packet preprocessor: argc 1, argv[0] the current packet.
 *  - event postprocessor: argc 2, argv[0] the assembled event (evtbuf),
 *    argv[1] the output buffer (evtbuf) to fill within its size.
 */
#ifndef ZQLIB_MODULE_H
#define ZQLIB_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Type codes: the same numbers in definitions and on the wire. */
enum {
    ZQ_CHAR = 0,   /* one byte of text; a char val counts its NUL in len */
    ZQ_INT = 1,    /* signed 32-bit */
    ZQ_LONG = 2,   /* signed 64-bit */
    ZQ_FLOAT = 3,  /* IEEE 754 single */
    ZQ_DOUBLE = 4  /* IEEE 754 double */
};

/* A reference-counted typed vector of elements in host byte order. */
typedef struct val {
    int32_t len;    /* number of elements, at least 1 */
    uint32_t type;  /* type code */
    int32_t size;   /* byte size of the elements: element size * len */
    void *data;     /* element storage, at least size bytes */
    struct val_impl *impl;
} val;

/* One packet as read from the packet database. data and filename point into
 * the database row and stay valid until the next read. */
typedef struct packet {
    uint32_t version : 3;
    uint32_t type : 1;
    uint32_t sec_hdr_flag : 1;
    uint32_t apid : 11;
    uint32_t seq_flags : 2;
    uint32_t seq_count : 14;
    uint16_t length;
    double scet;          /* UR8: days since 1982-01-01 00:00 */
    uint32_t datalen;     /* byte count of data */
    uint64_t ert;         /* earth receive time; 0 when unknown */
    uint8_t preprocessed; /* a preprocessor may set bit 0 */
    const char *filename; /* "n/a" for packets received in real time */
    unsigned char *data;
} packet;

/* A growable byte buffer holding an event. */
typedef struct evtbuf {
    unsigned char *data;
    uint32_t len;   /* bytes in use */
    uint32_t size;  /* capacity of data */
} evtbuf;

typedef int32_t (*opfunc)(int32_t argc, void **argv);
struct func;

/* Every module exports this; 0 for success. */
int32_t module_init(struct func *registry);

/* Registers fn under name (letter case ignored). 0; -1 name of 100
 * characters or more; -3 name already registered. */
int32_t func_add(struct func *registry, const char *name, opfunc fn);

/* Values. */
val *val_alloc(uint32_t type, int32_t len);
void val_free(val *v);
val *val_retain(val *v);
int32_t val_copy(val *dst, val *src);
int32_t val_convert(val *v, uint32_t type);
int64_t val_long_cast(val *v, int32_t index);
float val_float_cast(val *v, int32_t index);
double val_double_cast(val *v, int32_t index);
const char *val_type_to_string(uint32_t type);

/* Operators: each returns a new val (one reference) or null after logging. */
val *op_or(val *a, val *b);
val *op_and(val *a, val *b);
val *op_bor(val *a, val *b);
val *op_band(val *a, val *b);
val *op_bxor(val *a, val *b);
val *op_ne(val *a, val *b);
val *op_eq(val *a, val *b);
val *op_ge(val *a, val *b);
val *op_gt(val *a, val *b);
val *op_le(val *a, val *b);
val *op_lt(val *a, val *b);
val *op_lshift(val *a, val *b);
val *op_rshift(val *a, val *b);
val *op_add(val *a, val *b);
val *op_sub(val *a, val *b);
val *op_mul(val *a, val *b);
val *op_div(val *a, val *b);
val *op_exp(val *a, val *b);
val *op_neg(val *a);

/* Containers. */
typedef struct vector {
    void **items;
    int32_t len;
} vector;
vector *vector_new(void);
void vector_add(vector *vec, void *obj);
void **vector_iter(vector *vec);
int32_t vector_len(vector *vec);
void vector_free(vector *vec);

typedef struct stack {
    char **items;
    int32_t capacity;
    int32_t top;
} stack;
stack *stack_new(void);
void stack_push(stack *st, const char *s);
char *stack_pop(stack *st);
void stack_free(stack *st);

/* Allocation: these never return null; running out of memory ends the
 * process. */
void *xmalloc(size_t size);
void *xrealloc(void *ptr, size_t new_size);
void *xcalloc(size_t count, size_t size);
char *xstrdup(const char *s);
char *xstrndup(const char *s, size_t max);
void xfree(void *ptr);
void xsafefree(void *ptr);
void xstrapp(char **s1, const char *s2);

/* Strings and UR8 times. */
char *stripwhite(char *string);
char *stripbrackets(char *string);
int begins_with(const char *s1, const char *s2);
int ends_with(const char *str1, const char *str2);
char *substr(const char *s, unsigned start, unsigned end);
uint32_t get_ms_count(void);
void time_ur8_to_ydoy(int *y, int *d, double ur8);
void time_ydoy_to_ur8(double *ur8, int year, int doy);

#ifdef __cplusplus
}
#endif

#endif
