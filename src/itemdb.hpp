// Item database of one domain: every item the definition files of the
// domain's directories define, each with its list of definitions, and the
// domain's event definition.
//
// itemdb_init reads every definition file the scans of fsscan find, parses
// it with libxml2 (entities substituted, the document type loaded from
// local files only, attribute defaults applied, validated) and keeps every
// attribute as text: nothing is evaluated here. A definition read later goes
// to the front of its item's list, so with the evaluator's rule (the first
// definition whose valid text holds) a more specific directory prevails over
// a more general one, the common directories over the domain's own, and a
// later element in a file over an earlier one.
//
// Names are matched without regard to letter case. Every text in these
// records is an owned copy; the item database owns the items, their
// definitions and the event definition, but not the msie it refers to, which
// must outlive it.
#pragma once
#include <cstdint>

#include "fsscan.hpp"
#include "rbtree.hpp"
#include "zqlib/module.h"

// Kinds of definition.
constexpr int32_t ITEMDEF_VALUE = 0;    // item element without "string": an expression
constexpr int32_t ITEMDEF_EXTRACT = 1;  // extract element: a bit field of the event
constexpr int32_t ITEMDEF_STRING = 2;   // item element with "string": a constant text

// The layout attributes of an extracted item, as expression texts. After a
// successful itemdb_init all eight are present on every extract definition.
struct extract {
    char *offset;
    char *width;
    char *eskip;
    char *nelem;
    char *bskip;
    char *nblk;
    char *issigned;  // attribute "signed"
    char *base;
};

// One row of a value-to-text table; value is an integer expression.
struct xlate {
    char *value;
    char *string;
    struct xlate *next;
};

struct item;

// One item or extract element.
struct itemdef {
    struct item *item;  // not owned
    char *family;
    char *date;
    char *desc;
    uint8_t hidden;  // "hidden" begins with t or T
    int32_t kind;    // ITEMDEF_VALUE, ITEMDEF_EXTRACT or ITEMDEF_STRING
    int32_t type;    // ZQ_CHAR, ZQ_LONG, ZQ_FLOAT or ZQ_DOUBLE; never ZQ_INT
    struct extract extract;  // all null unless kind is ITEMDEF_EXTRACT
    char *value;   // ITEMDEF_VALUE: the expression
    char *string;  // ITEMDEF_STRING: the text
    char *valid;   // condition under which this definition applies, or null
    struct xlate *xlate;  // in document order
    struct itemdef *next; // the definition read before this one
};

// The name comes first: the trees compare records by it.
struct item {
    char *name;  // as first read
    struct itemdef *defs;  // the definition read last first
};

// The event element of the domain's event kind. Every field is the text of
// the attribute of the same name, or null. After a successful itemdb_init
// name, rindex, lindex, apid, first, last and maxsize are present.
struct eventdef {
    char *name;
    char *rindex;
    char *lindex;
    char *apid;
    char *first;
    char *last;
    char *prepfunc;
    char *filter;
    char *postfunc;
    char *maxsize;
};

struct itemdb {
    rbtree *items;         // items first defined by the domain's own directories
    rbtree *common_items;  // items first defined by the common directories, or null
    struct eventdef *eventdef;
    const struct msie *msie;  // not owned
    int32_t nitems;  // item and extract elements read
};

// 0 and a new database in *db; -1 a definition file failed, a domain name was
// refused or the event definition lacks a required attribute; -8 the mission
// is not configured; -9 no file defines the event kind. On failure *db is null.
int32_t itemdb_init(itemdb **db, const msie *m);
// Releases everything, then libxml2's global parser state.
void itemdb_free(itemdb *db);
// Looked up in items, then in common_items; null when absent.
item *itemdb_query_item(itemdb *db, const char *name);
eventdef *itemdb_query_event(itemdb *db);

// The setters replace the text of the item's first definition: its value
// expression for an ITEMDEF_VALUE definition, otherwise its string. 0, or -2
// after an error line when no item has that name.
int32_t itemdb_set_char_value(itemdb *db, const char *name, const char *text);
int32_t itemdb_set_int_value(itemdb *db, const char *name, int32_t value);    // "%d"
int32_t itemdb_set_long_value(itemdb *db, const char *name, int64_t value);   // "%lld"
int32_t itemdb_set_double_value(itemdb *db, const char *name, double value);  // "%f"

// The event scan's callback: reads one definition file and, when it defines
// the event kind of the database's msie, replaces the event definition with
// it. 0 also when the file does not define it; -1, -3 or -4 on failure.
int32_t add_eventdef(const char *file, void *itemdb);
void eventdef_free(eventdef *e);
