// Bit-field extraction: cuts the value of an extracted item out of an event.
//
// Bits are numbered big-endian across the field area, which begins at byte
// `base` of the event: bit 0 is the most significant bit of the area's first
// byte, bit 8 the most significant bit of its second byte. An element of
// `width` bits (0 to 64, at any bit position, so up to nine bytes) is read
// with its first bit as the most significant bit of the value. Element j of
// block i starts at bit offset + i * (nelem * (width + eskip) + bskip)
// + j * (width + eskip).
//
// On success the caller gets a new val of nelem * nblk elements, which it
// owns: long (an int item reads as long) holds the field, zero- or
// sign-extended; float and double hold the low 32 or all 64 bits as a raw
// IEEE-754 pattern; char holds the low 8 bits. On failure the slot is null.
// No byte outside the event is ever read: a layout that would touch one
// fails as a whole before anything is read.
#pragma once
#include <cstdint>

#include "zqlib/module.h"

struct eval;
struct extract;
struct itemdef;

// The evaluated layout, in the order the attributes' meanings build on.
struct extract_request {
    int32_t base;
    int32_t offset;
    int32_t width;
    int32_t nelem;
    int32_t eskip;
    int32_t nblk;
    int32_t bskip;
    int32_t issigned;
};

// Evaluates the eight layout texts over the event data/len (base, offset,
// width, eskip, nelem, bskip, nblk, signed). 0, or -1 at the first that
// fails (the evaluator has logged why).
int32_t make_request(const extract *x, eval *e, const unsigned char *data, int32_t len,
                     extract_request *req);

// The value of the extracted definition d, whose layout is x, for the event
// data/len. 0 and a new val in *out; -1 an attribute failed, or the layout
// has fewer than one element or more than a val can hold; -2 width above
// 64; -3 a byte outside the event (also: no event bytes, negative width).
int32_t extract_decommutate(const extract *x, eval *e, const unsigned char *data, int32_t len,
                            val **out, const itemdef *d);
