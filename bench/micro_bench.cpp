// Micro-benchmarks of the paths every request takes: packing replies, the
// keyed tree, the value pool, bit-field extraction, item evaluation and the
// expression language. Each reports "allocs", the calls that reached the
// system allocator per iteration of its steady-state loop (the goal is 0;
// a tree insertion allocates its node by design).
//
// The evaluation benchmarks run over the demo mission kestrel's sample
// definitions (spacecraft kestrel1, instrument mag, event kind hk) and one
// housekeeping packet built here; no database is needed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_count.hpp"
#include "config.hpp"
#include "eval.hpp"
#include "extract.hpp"
#include "func.hpp"
#include "itemdb.hpp"
#include "log.hpp"
#include "rbtree.hpp"
#include "util.hpp"
#include "val.hpp"
#include "zq.hpp"

namespace {

// Runs body once per iteration and reports the allocator calls of the
// timed loop per iteration. A few warm-up rounds first let the pools reach
// their steady size.
template <class Body>
void measured(benchmark::State &state, Body body)
{
    for (int i = 0; i < 8; i++)
        body();
    uint64_t before = alloc_calls();
    for (auto _ : state)
        body();
    uint64_t calls = alloc_calls() - before;
    if (alloc_counting() && state.iterations() > 0)
        state.counters["allocs"] =
            static_cast<double>(calls) / static_cast<double>(state.iterations());
}

// The 28 bytes of a kestrel MAG housekeeping packet: primary header (APID
// 928, unsegmented, sequence count 5), the clock, the status word (mode
// NORMAL, 8 Hz), the temperatures and monitors, the command counters, the
// last opcode and the checksum.
const unsigned char HK_PACKET[28] = {
    0x0b, 0xa0, 0xc0, 0x05, 0x00, 0x15, 0x00, 0x00, 0x30, 0x39, 0x80, 0x00, 0x01, 0x02,
    0x08, 0x66, 0xfe, 0x00, 0x08, 0x00, 0x08, 0x00, 0x07, 0x01, 0x4d, 0x02, 0xbe, 0xef,
};

// The kestrel domain, selected once for the whole run.
struct Domain {
    std::string dir;
    itemdb *db = nullptr;
    func *registry = nullptr;
    eval *ev = nullptr;
    msie tuple{const_cast<char *>("kestrel"), const_cast<char *>("kestrel1"), const_cast<char *>("mag"),
               const_cast<char *>("hk")};

    Domain()
    {
        char tmpl[] = "/tmp/zqbench.XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            exit(1);
        }
        dir = tmpl;
        std::string conf = dir + "/zizuz_server.conf";
        FILE *f = fopen(conf.c_str(), "w");
        fprintf(f,
                "[global]\nport = 5009\nconfig root = %s/config/definitions\nserver root = %s\n"
                "log file = %s/bench.log\n"
                "[kestrel]\ndb host = 127.0.0.1\ndb name = kestrel\ndb username = bench\n"
                "db password = bench\nspacecraft common dir = common\n",
                ZQ_SOURCE_DIR, ZQ_BIN_DIR, dir.c_str());
        fclose(f);
        log_init("bench");
        if (config_init(conf.c_str()) != 0 || itemdb_init(&db, &tuple) != 0 || func_init(&registry) != 0 ||
            eval_init(&ev, db, registry) != 0) {
            fprintf(stderr, "cannot select the kestrel domain; see %s/bench.log\n", dir.c_str());
            exit(1);
        }
    }
    ~Domain()
    {
        eval_free(ev);
        func_free(registry);
        itemdb_free(db);
        std::string log = dir + "/bench.log", conf = dir + "/zizuz_server.conf";
        unlink(log.c_str());
        unlink(conf.c_str());
        rmdir(dir.c_str());
    }
};

Domain &domain()
{
    static Domain d;
    return d;
}

// ---------------------------------------------------------------- packing

void BM_pack_item_reply(benchmark::State &state)
{
    unsigned char buf[256];
    double values[8] = {1.5, -2.25, 3.0, 4.0, 5.5, 6.0, 7.25, 8.0};
    measured(state, [&] {
        int32_t n = pack(buf, "wi:d", 68u, 0, 8, values);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    });
}
BENCHMARK(BM_pack_item_reply);

void BM_unpack_timerange(benchmark::State &state)
{
    unsigned char buf[16];
    double a = 15000.25, b = 15001.75;
    pack(buf, "dd", &a, &b);
    measured(state, [&] {
        double start, end;
        int32_t n = unpack(buf, "dd", &start, &end);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(start);
        benchmark::DoNotOptimize(end);
    });
}
BENCHMARK(BM_unpack_timerange);

// ---------------------------------------------------------------- tree

// The keys belong to the benchmark, not the tree.
void keep_record(void *) {}

std::vector<std::string> tree_keys(int n)
{
    std::vector<std::string> keys;
    for (int i = 0; i < n; i++) {
        char k[32];
        snprintf(k, sizeof k, "item_%05d", (i * 7919) % n);  // not in order
        keys.emplace_back(k);
    }
    return keys;
}

// Builds a tree of 1,000 text keys per iteration: each insertion allocates
// its node, so about 1 allocator call per insertion (and the frees of the
// teardown) is expected.
void BM_rbtree_insert_1000(benchmark::State &state)
{
    std::vector<std::string> keys = tree_keys(1000);
    measured(state, [&] {
        rbtree *t = rbtree_new(nullptr);
        for (const auto &k : keys)
            rbtree_insert(t, const_cast<char *>(k.c_str()));
        rbtree_free(t, keep_record);
    });
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_rbtree_insert_1000);

void BM_rbtree_find(benchmark::State &state)
{
    std::vector<std::string> keys = tree_keys(1000);
    rbtree *t = rbtree_new(nullptr);
    for (const auto &k : keys)
        rbtree_insert(t, const_cast<char *>(k.c_str()));
    size_t i = 0;
    measured(state, [&] {
        void *found = rbtree_find(t, keys[i++ % keys.size()].c_str());
        benchmark::DoNotOptimize(found);
    });
    rbtree_free(t, keep_record);
}
BENCHMARK(BM_rbtree_find);

// ---------------------------------------------------------------- values

void BM_val_pool_steady(benchmark::State &state)
{
    measured(state, [] {
        val *a = val_alloc(ZQ_DOUBLE, 16);
        val *b = val_alloc(ZQ_LONG, 1);
        benchmark::DoNotOptimize(a->data);
        val_free(b);
        val_free(a);
    });
}
BENCHMARK(BM_val_pool_steady);

// ---------------------------------------------------------------- extraction

struct Layout {
    extract x;
    itemdef d{};
    Layout(const char *base, const char *offset, const char *width, const char *nelem, const char *issigned)
        : x{const_cast<char *>(offset), const_cast<char *>(width), const_cast<char *>("0"),
            const_cast<char *>(nelem), const_cast<char *>("0"), const_cast<char *>("1"),
            const_cast<char *>(issigned), const_cast<char *>(base)}
    {
        d.kind = ITEMDEF_EXTRACT;
        d.type = ZQ_LONG;
        d.extract = x;
    }
};

void BM_extract_scalar_odd_offset(benchmark::State &state)
{
    Domain &dom = domain();
    Layout l("2", "3", "13", "1", "1");
    measured(state, [&] {
        val *v = nullptr;
        if (extract_decommutate(&l.x, dom.ev, HK_PACKET, sizeof HK_PACKET, &v, &l.d) != 0)
            state.SkipWithError("extraction failed");
        val_free(v);
    });
}
BENCHMARK(BM_extract_scalar_odd_offset);

void BM_extract_array_1024(benchmark::State &state)
{
    Domain &dom = domain();
    static unsigned char event[2048 + 16];
    for (size_t i = 0; i < sizeof event; i++)
        event[i] = static_cast<unsigned char>(i * 37 + 11);
    Layout l("16", "0", "16", "1024", "1");
    measured(state, [&] {
        val *v = nullptr;
        if (extract_decommutate(&l.x, dom.ev, event, sizeof event, &v, &l.d) != 0 || v->len != 1024)
            state.SkipWithError("extraction failed");
        val_free(v);
    });
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_extract_array_1024);

// ---------------------------------------------------------------- items

void get_item_bench(benchmark::State &state, const char *name, int32_t type)
{
    Domain &dom = domain();
    measured(state, [&] {
        val *v = nullptr;
        if (eval_get_item(dom.ev, HK_PACKET, sizeof HK_PACKET, name, &v, type) != 0)
            state.SkipWithError("item request failed");
        val_free(v);
    });
}

// An extracted field: mag_cmd_accepted (base 22, 8 bits).
void BM_get_item_extracted(benchmark::State &state)
{
    get_item_bench(state, "mag_cmd_accepted", ZQ_LONG);
}
BENCHMARK(BM_get_item_extracted);

// A derived item: sclk = sclk_coarse + sclk_fine / 65536.0, two extractions.
void BM_get_item_derived(benchmark::State &state)
{
    get_item_bench(state, "sclk", ZQ_DOUBLE);
}
BENCHMARK(BM_get_item_derived);

// An item chosen by validity conditions: mag_temp_sensor, whose later
// definition holds while mag_mode .ne. 0.
void BM_get_item_valid_choice(benchmark::State &state)
{
    get_item_bench(state, "mag_temp_sensor", ZQ_DOUBLE);
}
BENCHMARK(BM_get_item_valid_choice);

// A long item asked for as text, through its xlate table.
void BM_get_item_xlate(benchmark::State &state)
{
    get_item_bench(state, "mag_last_opcode", ZQ_CHAR);
}
BENCHMARK(BM_get_item_xlate);

// ---------------------------------------------------------------- expressions

const char *const EXPRESSION = "(3 + 4.5) * 2 ** 3 .gt. 0x10 .and. - 7 / 2 .ne. 1 .or. 010 << 2 | 5";

void BM_tokenize(benchmark::State &state)
{
    Domain &dom = domain();
    measured(state, [&] {
        int n = 0;
        const char *p = EXPRESSION;
        for (;;) {
            token *t;
            p = next_token(dom.ev, &t, p);
            if (!t)
                break;
            free_token(dom.ev, t);
            n++;
        }
        benchmark::DoNotOptimize(n);
    });
}
BENCHMARK(BM_tokenize);

void BM_tokenize_and_parse(benchmark::State &state)
{
    Domain &dom = domain();
    measured(state, [&] {
        val *v = nullptr;
        if (eval_expr(dom.ev, nullptr, 0, EXPRESSION, &v, ZQ_LONG) != 0)
            state.SkipWithError("expression failed");
        val_free(v);
    });
}
BENCHMARK(BM_tokenize_and_parse);

}  // namespace

BENCHMARK_MAIN();
