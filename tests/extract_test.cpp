/*
 * Tests extract_decommutate, which reads bit fields from an event's bytes by a layout of eight
 * attribute expressions, and make_request, which evaluates those attributes. The fixture loads
 * only functions into an evaluator, points an extract at a Layout's texts and calls
 * extract_decommutate for an itemdef of an item named "field". The table test checks each result's
 * type, owner count and element bit patterns. For a failure it checks the return code, the logged
 * message, and that the value pool's size and free list are unchanged. Further tests cover an
 * event of no bytes and the order in which attributes are evaluated.
 */
#include "extract.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config.hpp"
#include "eval.hpp"
#include "func.hpp"
#include "itemdb.hpp"
#include "test_support.hpp"
#include "val.hpp"
#include "xalloc.hpp"

namespace {

// Counts the values on the pool's free list by following impl->next; an equal count before and
// after a failing call shows no value was taken and kept.
int32_t free_vals()
{
    int32_t n = 0;
    for (val *v = _val_free_list; v; v = v->impl->next)
        n++;
    return n;
}

// The layout texts in request order.
struct Layout {
    // The defaults read one unsigned byte at the start of the event: offset 0, width 8, one
    // element in one block, no skips, base 0.
    std::string base = "0", offset = "0", width = "8", nelem = "1", eskip = "0", nblk = "1",
                bskip = "0", issigned = "0";
};

// An evaluator without item database: layouts here are numbers, and calls.
class Extract : public ::testing::Test {
protected:
    void SetUp() override
    {
        _config->module_dir = xstrdup(ZQ_TEST_BIN_DIR "/modules");
        ASSERT_EQ(func_init(&ev.func), 0);
        // Without this, the first case would see _pool_size grow from the pool being created
        // rather than from a leak.
        val_free(val_alloc(ZQ_LONG, 1));  // the value pool exists before anything counts it
        log.clear();
    }
    void TearDown() override
    {
        release_token_pool(&ev);
        func_free(ev.func);
    }

    // extract_decommutate over data for an item named "field" of the given type.
    int32_t run(const Layout &l, int32_t type, const std::vector<unsigned char> &data, val **out,
                const unsigned char *bytes = nullptr)
    {
        // The layout is copied into the fixture so the char pointers stored in x outlive a
        // temporary argument. Note that x takes the texts in a different order from Layout's
        // fields: offset, width, eskip, nelem, bskip, nblk, issigned, then base.
        layout = l;
        x = {layout.offset.data(), layout.width.data(), layout.eskip.data(),
             layout.nelem.data(),  layout.bskip.data(), layout.nblk.data(),
             layout.issigned.data(), layout.base.data()};
        def.item = &field;
        def.kind = ITEMDEF_EXTRACT;
        def.type = type;
        // With data empty the call gets bytes, possibly null, with length 0, so a real byte can be
        // lent while the event is declared empty. With data non-empty, bytes, if given, is read
        // with data's length.
        const unsigned char *p = bytes ? bytes : data.data();
        return extract_decommutate(&x, &ev, data.empty() ? bytes : p,
                                   static_cast<int32_t>(data.size()), out, &def);
    }

    zqtest::LogCapture log;
    // No item database is attached, so an attribute naming an item such as "count" fails to
    // evaluate.
    eval ev{};
    Layout layout;
    extract x{};
    char name[6] = "field";
    // Its name is the "[field]" that prefixes the extract error lines.
    item field{name, nullptr};
    itemdef def{};
};

struct Case {
    const char *what;
    std::vector<unsigned char> data;
    Layout layout;
    int32_t type;
    int32_t rc;
    // For ZQ_CHAR, and any other type not listed in element_bits, only one byte per element.
    std::vector<uint64_t> bits;  // each element's bit pattern, read by the type
    const char *message;         // the error line's message when rc is not 0
};

// Compares raw patterns rather than values: a long as its two's complement, a double or float
// copied bit for bit (a float zero-extended), and any other type as an unsigned byte.
uint64_t element_bits(const val *v, int32_t i)
{
    switch (v->type) {
    case ZQ_LONG:
        return static_cast<uint64_t>(static_cast<const int64_t *>(v->data)[i]);
    case ZQ_DOUBLE: {
        uint64_t b;
        memcpy(&b, static_cast<const double *>(v->data) + i, 8);
        return b;
    }
    case ZQ_FLOAT: {
        uint32_t b;
        memcpy(&b, static_cast<const float *>(v->data) + i, 4);
        return b;
    }
    default:
        return static_cast<unsigned char>(static_cast<const char *>(v->data)[i]);
    }
}

// Sets only offset and width; everything else keeps the one-byte defaults.
Layout L(const char *offset, const char *width)
{
    Layout l;
    l.offset = offset;
    l.width = width;
    return l;
}

// A pointer to member lets one helper set any of the eight texts on a copy; calls nest to set
// several.
Layout with(Layout l, std::string Layout::*field, const char *text)
{
    l.*field = text;
    return l;
}

Layout sgn(Layout l)
{
    return with(std::move(l), &Layout::issigned, "1");
}

TEST_F(Extract, FieldsOfAnEvent)
{
    const char *const past_end = "error(extract.cpp): [field] extract tried to index past end of buffer\n";
    const std::vector<unsigned char> nine = {0xA1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x5A};
    const std::vector<unsigned char> six = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    std::vector<unsigned char> twelve(12, 0);
    twelve[10] = 0x42;
    twelve[11] = 0x43;
    Layout nelem3 = with(L("0", "8"), &Layout::nelem, "3");
    Layout blocks = with(with(with(L("0", "8"), &Layout::nblk, "2"), &Layout::nelem, "2"),
                         &Layout::bskip, "16");
    // Worked example: from 0xAB 0xCD, 12 bits after bit 4 give 0xBCD = 3021; signed, its top bit
    // is set, so 3021 - 4096 = -1075. Elements are read back to back, and eskip and bskip add bits
    // after each element and block. For "blocks", bytes 0 and 1 end at bit 16, and 16 more bits
    // start the second block at byte 4. The element bound is the event's bits: one byte allows 8
    // elements, six bytes allow 48, and 49 is refused.
    const Case cases[] = {
        {"12 bits at bit 4", {0xAB, 0xCD}, L("4", "12"), ZQ_LONG, 0, {0xBCD}, nullptr},
        {"signed", {0xAB, 0xCD}, sgn(L("4", "12")), ZQ_LONG, 0, {static_cast<uint64_t>(-1075)}, nullptr},
        {"nibble", {0xF0}, L("0", "4"), ZQ_LONG, 0, {15}, nullptr},
        {"signed nibble", {0xF0}, sgn(L("0", "4")), ZQ_LONG, 0, {~uint64_t{0}}, nullptr},
        {"signed, sign bit clear", {0x70}, sgn(L("0", "4")), ZQ_LONG, 0, {7}, nullptr},
        {"signed single bit", {0x01}, sgn(L("7", "1")), ZQ_LONG, 0, {~uint64_t{0}}, nullptr},
        {"across a byte", {0x01, 0x80}, L("7", "2"), ZQ_LONG, 0, {3}, nullptr},
        {"int reads as long", {0x01, 0x80}, L("7", "2"), ZQ_INT, 0, {3}, nullptr},
        {"width 0", {0xFF}, with(L("0", "0"), &Layout::nelem, "3"), ZQ_LONG, 0, {0, 0, 0}, nullptr},
        {"width 0 beyond the event", {0xFF}, L("800", "0"), ZQ_LONG, 0, {0}, nullptr},
        {"float", {0x3F, 0x80, 0x00, 0x00}, L("0", "32"), ZQ_FLOAT, 0, {0x3F800000}, nullptr},
        {"float from a 64-bit field keeps the low half", {0x11, 0x22, 0x33, 0x44, 0x3F, 0x80, 0, 0},
         L("0", "64"), ZQ_FLOAT, 0, {0x3F800000}, nullptr},
        {"double", {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, L("0", "64"), ZQ_DOUBLE, 0,
         {0x400921FB54442D18}, nullptr},
        {"char", {'h', 'i'}, with(L("0", "8"), &Layout::nelem, "2"), ZQ_CHAR, 0, {'h', 'i'}, nullptr},
        {"char keeps the low 8 bits", {0x12, 0x34}, L("0", "12"), ZQ_CHAR, 0, {0x23}, nullptr},
        {"64 bits at bit 4 touch nine bytes", nine, L("4", "64"), ZQ_LONG, 0, {0x123456789ABCDEF5},
         nullptr},
        {"64 bits at bit 7", nine, L("7", "64"), ZQ_LONG, 0, {0x91A2B3C4D5E6F7AD}, nullptr},
        {"64 bits signed are all the bits", {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0},
         sgn(L("4", "64")), ZQ_LONG, 0, {~uint64_t{0}}, nullptr},
        {"63 bits signed", {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE0},
         sgn(L("4", "63")), ZQ_LONG, 0, {~uint64_t{0}}, nullptr},
        {"twelve-bit elements back to back", {0x12, 0x34, 0x56},
         with(L("0", "12"), &Layout::nelem, "2"), ZQ_LONG, 0, {0x123, 0x456}, nullptr},
        {"eskip", six, with(nelem3, &Layout::eskip, "8"), ZQ_LONG, 0, {0x10, 0x12, 0x14}, nullptr},
        {"blocks", {0, 1, 2, 3, 4, 5, 6, 7}, blocks, ZQ_LONG, 0, {0, 1, 4, 5}, nullptr},
        {"a negative eskip reads a byte again", six, with(nelem3, &Layout::eskip, "-8"), ZQ_LONG, 0,
         {0x10, 0x10, 0x10}, nullptr},
        {"base", twelve, with(L("0", "8"), &Layout::base, "10"), ZQ_LONG, 0, {0x42}, nullptr},
        {"base and offset", twelve, with(L("8", "8"), &Layout::base, "10"), ZQ_LONG, 0, {0x43},
         nullptr},
        {"attributes are expressions", twelve, with(L("2 ** 3", "4 + 4"), &Layout::base, "5 * 2"),
         ZQ_LONG, 0, {0x43}, nullptr},
        {"ending in the last byte", six, with(L("4", "8"), &Layout::base, "4"), ZQ_LONG, 0, {0x41},
         nullptr},

        {"one byte more", six, with(L("4", "8"), &Layout::base, "5"), ZQ_LONG, -3, {}, past_end},
        {"64 bits at bit 4 over eight bytes", {1, 2, 3, 4, 5, 6, 7, 8}, L("4", "64"), ZQ_LONG, -3,
         {}, past_end},
        {"the last element out", six, with(nelem3, &Layout::eskip, "16"), ZQ_LONG, -3, {}, past_end},
        {"the last block out", {0, 1, 2, 3, 4}, blocks, ZQ_LONG, -3, {}, past_end},
        {"a byte before the event", six, L("-1", "8"), ZQ_LONG, -3, {}, past_end},
        {"a negative base", six, with(L("0", "8"), &Layout::base, "-1"), ZQ_LONG, -3, {}, past_end},
        {"skipping back before the event", six, with(nelem3, &Layout::eskip, "-16"), ZQ_LONG, -3, {},
         past_end},
        {"a negative width", six, L("0", "-1"), ZQ_LONG, -3, {}, past_end},
        {"width 65", six, L("0", "65"), ZQ_LONG, -2, {},
         "error(extract.cpp): object too big, 64bits is the max\n"},
        {"no elements", six, with(L("0", "8"), &Layout::nelem, "0"), ZQ_LONG, -1, {},
         "error(extract.cpp): [field] extract layout gives no elements (nelem 0, nblk 1)\n"},
        {"no blocks", six, with(L("0", "8"), &Layout::nblk, "0"), ZQ_LONG, -1, {},
         "[field] extract layout gives no elements (nelem 1, nblk 0)\n"},
        {"negative counts", six, with(with(L("0", "8"), &Layout::nblk, "-1"), &Layout::nelem, "-1"),
         ZQ_LONG, -1, {}, "[field] extract layout gives no elements (nelem -1, nblk -1)\n"},
        // Refused before anything is allocated.
        {"a count far beyond the event", six, with(L("0", "8"), &Layout::nelem, "2147483647"),
         ZQ_LONG, -3, {}, past_end},
        // Fields of no bits, or elements that read the same bits again, once
        // made values of a gigabyte from one byte: no more elements than the
        // event has bits.
        {"fields of no bits past the event's bits", {0xFF}, with(L("0", "0"), &Layout::nelem, "9"), ZQ_LONG,
         -1, {}, "[field] extract layout of 9 elements is too large\n"},
        {"2 ** 30 fields of no bits from one byte", {0x32}, with(L("8108", "0"), &Layout::nelem, "8**10"),
         ZQ_CHAR, -1, {}, "[field] extract layout of 1073741824 elements is too large\n"},
        {"one byte read again past the event's bits", six,
         with(with(L("0", "8"), &Layout::nelem, "49"), &Layout::eskip, "-8"), ZQ_LONG, -1, {},
         "[field] extract layout of 49 elements is too large\n"},
        {"one byte read as often as the event has bits", six,
         with(with(L("0", "8"), &Layout::nelem, "48"), &Layout::eskip, "-8"), ZQ_CHAR, 0,
         std::vector<uint64_t>(48, 0x10), nullptr},
        {"more elements than a value holds", six,
         with(with(L("0", "0"), &Layout::nelem, "65536"), &Layout::nblk, "65536"), ZQ_LONG, -1, {},
         "[field] extract layout of 4294967296 elements is too large\n"},
        {"an attribute that fails", six, L("0", "1 +"), ZQ_LONG, -1, {},
         "parser error: syntax error, unexpected $end"},
        {"an item in an attribute", six, L("count", "8"), ZQ_LONG, -1, {},
         "unable to find \"count\" in the database\n"},
    };
    // Every case starts from a clear log and its own snapshot of the pool, so a message or leak is
    // tied to that case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        int32_t pool = _pool_size;
        int32_t free_before = free_vals();
        // A non-null placeholder, so a failing call must itself set the output to null for the
        // check below to pass.
        val *v = reinterpret_cast<val *>(1);
        EXPECT_EQ(run(c.layout, c.type, c.data, &v), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(v, nullptr);
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
            // Nothing taken from the value pool stays out, nothing new was made.
            EXPECT_EQ(_pool_size, pool);
            EXPECT_EQ(free_vals(), free_before);
            continue;
        }
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(log.text().find("error("), std::string::npos) << log.text();
        // A field requested as ZQ_INT comes back as a ZQ_LONG value.
        const uint32_t type = c.type == ZQ_INT ? uint32_t{ZQ_LONG} : static_cast<uint32_t>(c.type);
        EXPECT_EQ(v->type, type);
        // The caller holds the only reference, and the val_free below releases it.
        EXPECT_EQ(v->impl->refcount, 1);
        ASSERT_EQ(static_cast<size_t>(v->len), c.bits.size());
        for (int32_t i = 0; i < v->len; i++)
            EXPECT_EQ(element_bits(v, i), c.bits[i]) << std::hex << "element " << i;
        val_free(v);
    }
}

TEST_F(Extract, RawPatternsReadAsNumbers)
{
    val *v;
    // The same patterns as the float and double cases in the table, now compared as numbers: these
    // bytes read as 1.0f and as pi.
    ASSERT_EQ(run(L("0", "32"), ZQ_FLOAT, {0x3F, 0x80, 0x00, 0x00}, &v), 0);
    EXPECT_EQ(*static_cast<float *>(v->data), 1.0f);
    val_free(v);
    ASSERT_EQ(run(L("0", "64"), ZQ_DOUBLE, {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, &v), 0);
    EXPECT_EQ(*static_cast<double *>(v->data), 3.141592653589793);
    val_free(v);
}

TEST_F(Extract, NoEventBytesNoExtraction)
{
    // Unlike the one-byte "width 0 beyond the event" case, which succeeds, an event of zero bytes
    // fails with -3 even for a field of no bits.
    for (const char *width : {"8", "0"}) {
        SCOPED_TRACE(width);
        log.clear();
        val *v = reinterpret_cast<val *>(1);
        EXPECT_EQ(run(L("0", width), ZQ_LONG, {}, &v), -3);
        EXPECT_EQ(v, nullptr);
        EXPECT_NE(log.text().find("[field] extract tried to index past end of buffer\n"),
                  std::string::npos);
        // Bytes that exist but are not lent as the event are not read either.
        const unsigned char byte = 0x7F;
        // The byte is lent as the event pointer, but the length passed is 0, so it must not be
        // read.
        EXPECT_EQ(run(L("0", width), ZQ_LONG, {}, &v, &byte), -3);
    }
}

// Functions that record the order in which the attributes are evaluated.
std::vector<int64_t> seen;

// A function callback: argv[1] is the single argument and argv[0] takes the result. Any other
// argument count returns 1. Each call records its argument and returns ten times it, so the
// request's fields show which call fed which field.
int32_t fn_mark(int32_t argc, void **argv)
{
    if (argc != 2)
        return 1;
    int64_t n = val_long_cast(static_cast<val *>(argv[1]), 0);
    seen.push_back(n);
    val *r = val_alloc(ZQ_LONG, 1);
    *static_cast<int64_t *>(r->data) = n * 10;
    argv[0] = r;
    return 0;
}

TEST_F(Extract, RequestTakesTheAttributesInOrder)
{
    ASSERT_EQ(func_add(ev.func, "mark", fn_mark), 0);
    // Each attribute names its place in the evaluation order.
    char base[] = "mark(1)", offset[] = "mark(2)", width[] = "mark(3)", eskip[] = "mark(4)",
         nelem[] = "mark(5)", bskip[] = "mark(6)", nblk[] = "mark(7)", issigned[] = "mark(8)";
    extract layout{offset, width, eskip, nelem, bskip, nblk, issigned, base};
    extract_request r{};
    seen.clear();
    // make_request evaluates base first and then offset through issigned. This differs from the
    // order of the texts in extract. A null event of length 0 is passed because the attributes
    // here read no items.
    ASSERT_EQ(make_request(&layout, &ev, nullptr, 0, &r), 0);
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(r.base, 10);
    EXPECT_EQ(r.offset, 20);
    EXPECT_EQ(r.width, 30);
    EXPECT_EQ(r.eskip, 40);
    EXPECT_EQ(r.nelem, 50);
    EXPECT_EQ(r.bskip, 60);
    EXPECT_EQ(r.nblk, 70);
    EXPECT_EQ(r.issigned, 80);

    // The first failure ends the request.
    char failing[] = "mark(4) +";
    // The eskip text fails after mark(4) has run; nelem, bskip, nblk and issigned are then never
    // evaluated.
    layout.eskip = failing;
    seen.clear();
    EXPECT_EQ(make_request(&layout, &ev, nullptr, 0, &r), -1);
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4}));
}

}  // namespace
