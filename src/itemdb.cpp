/*
 * Loads a domain's item and event definitions from the XML files found by the fsscan walks and
 * keeps them in trees ordered by name, letter case ignored. itemdb_init runs three scans in order:
 * main items into db->items, common items into db->common_items when the mission has
 * sc_common_dir, then event files into the single eventdef. read_definitions parses and validates
 * each file, and add_items walks its elements, descending into if elements, to build one item per
 * name holding a list of definitions. Lookups search the main tree, then the common tree. The
 * setters rewrite the text of an item's newest definition.
 */
#include "itemdb.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "config.hpp"
#include "log.hpp"
#include "util.hpp"
#include "xalloc.hpp"

namespace {

// Entities are substituted (the option does it for every context; the
// process-wide default does not reach xmlCtxtReadFile), and NONET keeps a
// document type that names a network URL from ever being fetched.
constexpr int ITEM_FILE_OPTIONS =
    XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID | XML_PARSE_NONET;
constexpr int EVENT_FILE_OPTIONS =
    XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID | XML_PARSE_NONET;

// Type codes by the first letter of "type", either case; any other letter,
// an empty text or no attribute at all is ZQ_CHAR.
struct type_letter {
    char letter;
    int32_t type;
};
// "int" and "Long" both give ZQ_LONG; "x", "" or no attribute give ZQ_CHAR.
constexpr type_letter TYPE_LETTERS[] = {
    {'i', ZQ_LONG}, {'l', ZQ_LONG}, {'f', ZQ_FLOAT}, {'d', ZQ_DOUBLE}, {'c', ZQ_CHAR},
};

// Layout attributes of an extract element, in the order they are read.
struct layout_attr {
    const char *attr;
    // A pointer to member lets itemdef_free and fill_in_item_values loop over all eight fields;
    // this is the parse order, not the field order of extract_request.
    char *extract::*field;
};
constexpr layout_attr LAYOUT_ATTRS[] = {
    {"base", &extract::base},     {"width", &extract::width}, {"offset", &extract::offset},
    {"eskip", &extract::eskip},   {"nelem", &extract::nelem}, {"bskip", &extract::bskip},
    {"nblk", &extract::nblk},     {"signed", &extract::issigned},
};

struct event_attr {
    const char *attr;
    char *eventdef::*field;
    bool required;  // the packet database or the event builder cannot do without it
};
// add_eventdef fills the fields from this table and itemdb_init checks the required ones;
// prepfunc, filter and postfunc may stay null.
constexpr event_attr EVENT_ATTRS[] = {
    {"name", &eventdef::name, true},          {"rindex", &eventdef::rindex, true},
    {"lindex", &eventdef::lindex, true},      {"apid", &eventdef::apid, true},
    {"first", &eventdef::first, true},        {"last", &eventdef::last, true},
    {"prepfunc", &eventdef::prepfunc, false}, {"filter", &eventdef::filter, false},
    {"postfunc", &eventdef::postfunc, false}, {"maxsize", &eventdef::maxsize, true},
};

const char *node_name(const xmlNode *node)
{
    return reinterpret_cast<const char *>(node->name);
}

bool is_element(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && strcasecmp(node_name(node), name) == 0;
}

// A copy of the first attribute whose name matches without regard to letter
// case (an empty value gives an empty text), or null.
char *get_attr_value(const xmlNode *node, const char *attrname)
{
    // The first match wins; a later attribute whose name differs only in letter case is ignored.
    for (xmlAttr *attr = node->properties; attr; attr = attr->next) {
        if (strcasecmp(reinterpret_cast<const char *>(attr->name), attrname) != 0)
            continue;
        xmlChar *content = xmlNodeGetContent(reinterpret_cast<xmlNode *>(attr));
        // A present but empty attribute gives "" rather than null, so callers can tell it apart
        // from a missing one.
        char *copy = xstrdup(content ? reinterpret_cast<const char *>(content) : "");
        xmlFree(content);
        return copy;
    }
    return nullptr;
}

bool has_attr(const xmlNode *node, const char *attrname)
{
    for (xmlAttr *attr = node->properties; attr; attr = attr->next)
        if (strcasecmp(reinterpret_cast<const char *>(attr->name), attrname) == 0)
            return true;
    return false;
}

int32_t type_from_text(const char *text)
{
    if (!text)
        return ZQ_CHAR;
    // The cast keeps tolower defined for bytes above 127; an empty text gives 0, which matches no
    // letter.
    int c = tolower(static_cast<unsigned char>(text[0]));
    for (const type_letter &t : TYPE_LETTERS)
        if (t.letter == c)
            return t.type;
    return ZQ_CHAR;
}

void xlate_free(xlate *x)
{
    while (x) {
        xlate *next = x->next;
        xsafefree(x->value);
        xsafefree(x->string);
        xfree(x);
        x = next;
    }
}

void itemdef_free(itemdef *d)
{
    xsafefree(d->family);
    xsafefree(d->date);
    xsafefree(d->desc);
    // These fields are set only for extract definitions; for the others they stay null from the
    // zeroed allocation in add_items.
    for (const layout_attr &a : LAYOUT_ATTRS)
        xsafefree(d->extract.*a.field);
    xsafefree(d->value);
    xsafefree(d->string);
    xsafefree(d->valid);
    xlate_free(d->xlate);
    xfree(d);
}

void item_free(item *it)
{
    for (itemdef *d = it->defs; d;) {
        itemdef *next = d->next;
        itemdef_free(d);
        d = next;
    }
    // name is always set, since every item comes from item_new.
    xfree(it->name);
    xfree(it);
}

void itemdb_free_item_callback(void *data)
{
    item_free(static_cast<item *>(data));
}

// a is the stored item, b the item inserted or the key looked up (an item
// record holding only the name).
int item_compare_callback(const void *a, const void *b)
{
    // Equal names give -1, b sorting before a gives 0, after gives 1; "Temp" and "TEMP" compare
    // equal.
    int c = strcasecmp(static_cast<const item *>(b)->name, static_cast<const item *>(a)->name);
    return c == 0 ? -1 : (c < 0 ? 0 : 1);
}

item *item_new(const char *name)
{
    auto *it = static_cast<item *>(xcalloc(1, sizeof(item)));
    it->name = xstrdup(name);
    return it;
}

void itemdef_attach(item *it, itemdef *d)
{
    // Prepends, so it->defs is the definition parsed last; set_item_value changes only that one.
    d->next = it->defs;
    it->defs = d;
}

// The messages name the element as written (item or extract).
int32_t get_xlate_values(const xmlNode *node, itemdef *d)
{
    // Appending through tail keeps the xlate entries in document order.
    xlate **tail = &d->xlate;
    for (const xmlNode *child = node->children; child; child = child->next) {
        if (!is_element(child, "xlate"))
            continue;
        char *value = get_attr_value(child, "value");
        if (!value) {
            log_e("missing xlate value for item: %s\n", node_name(node));
            // Entries already linked stay on d->xlate and are freed with d by the caller's
            // itemdef_free.
            return -6;
        }
        char *string = get_attr_value(child, "string");
        if (!string) {
            log_e("missing xlate string for item: %s\n", node_name(node));
            xfree(value);
            return -7;
        }
        auto *x = static_cast<xlate *>(xcalloc(1, sizeof(xlate)));
        x->value = value;
        x->string = string;
        *tail = x;
        tail = &x->next;
    }
    return 0;
}

// Only the immediately enclosing if element counts; its condition is joined
// to the definition's own without parentheses of its own.
void apply_enclosing_if(const xmlNode *node, itemdef *d)
{
    const xmlNode *parent = node->parent;
    // Any element name beginning with "if", in either case, counts as an if element here.
    if (!parent || parent->type != XML_ELEMENT_NODE || strncasecmp(node_name(parent), "if", 2) != 0)
        return;
    char *expr = get_attr_value(parent, "expr");
    if (!expr)
        return;
    if (!d->valid) {
        d->valid = expr;
        return;
    }
    log_d("item: %s (before)valid: %s\n", node_name(node), d->valid);
    // 16 bytes cover "(", ") .and. " and the closing NUL; valid "a" and expr "b" give "(a) .and.
    // b".
    size_t n = strlen(d->valid) + strlen(expr) + 16;
    char *joined = static_cast<char *>(xmalloc(n));
    snprintf(joined, n, "%s%s%s%s", "(", d->valid, ") .and. ", expr);
    xfree(d->valid);
    xfree(expr);
    d->valid = joined;
    log_d("item: %s (after)valid: %s\n", node_name(node), d->valid);
}

int32_t fill_in_item_values(const xmlNode *node, itemdef *d, const char *name)
{
    char *hidden = get_attr_value(node, "hidden");
    // Only the first letter counts: "true" or "T" hides the definition, "yes" or "" does not.
    d->hidden = hidden && (hidden[0] == 't' || hidden[0] == 'T');
    xsafefree(hidden);
    char *type = get_attr_value(node, "type");
    d->type = type_from_text(type);
    xsafefree(type);

    if (d->kind == ITEMDEF_EXTRACT) {
        for (const layout_attr &a : LAYOUT_ATTRS)
            d->extract.*a.field = get_attr_value(node, a.attr);
        // A document type of a file's own choosing may leave a layout
        // attribute out; extraction evaluates all eight.
        for (const layout_attr &a : LAYOUT_ATTRS) {
            if (!(d->extract.*a.field)) {
                log_e("missing %s attribute for extract: %s\n", a.attr, name);
                // Layout texts read so far stay in d and are freed by the caller with it.
                return -8;
            }
        }
    } else if (d->kind == ITEMDEF_VALUE) {
        d->value = get_attr_value(node, "value");
    } else {
        d->string = get_attr_value(node, "string");
    }
    d->family = get_attr_value(node, "family");
    d->date = get_attr_value(node, "date");
    d->desc = get_attr_value(node, "desc");
    // valid must be read before apply_enclosing_if, which joins the if condition to it.
    d->valid = get_attr_value(node, "valid");
    apply_enclosing_if(node, d);
    return get_xlate_values(node, d);
}

int32_t add_items(itemdb *db, rbtree *tree, const xmlNode *node)
{
    int32_t status = 0;
    for (const xmlNode *child = node->children; child; child = child->next) {
        int32_t kind;
        if (is_element(child, "if")) {
            // The recursion collects items at any depth of if nesting, though apply_enclosing_if
            // sees only the direct parent.
            status = add_items(db, tree, child);
            if (status != 0)
                return status;
            continue;
        }
        if (is_element(child, "item")) {
            // An item without a string attribute is a value definition even when it has no value
            // attribute either.
            kind = has_attr(child, "string") ? ITEMDEF_STRING : ITEMDEF_VALUE;
        } else if (is_element(child, "extract")) {
            kind = ITEMDEF_EXTRACT;
        } else {
            continue;
        }
        // Counted before the name is checked, so a definition that fails later is still counted.
        db->nitems += 1;
        char *name = get_attr_value(child, "name");
        if (!name) {
            // Only a document type of a file's own choosing lets this through.
            log_e("missing name attribute for %s element\n", node_name(child));
            return -1;
        }
        log_d("parsing item: %s\n", name);
        // itemdb_query_item searches both trees, so a name already defined in either gets this
        // definition attached to the existing item; a common file's definition can land on a main
        // item.
        item *it = itemdb_query_item(db, name);
        bool is_new = it == nullptr;
        if (is_new)
            it = item_new(name);
        auto *d = static_cast<itemdef *>(xcalloc(1, sizeof(itemdef)));
        d->kind = kind;
        d->item = it;
        if (fill_in_item_values(child, d, name) != 0) {
            log_e("error parsing attributes for item \"%s\"\n", name);
            itemdef_free(d);
            if (is_new)
                item_free(it);
            xfree(name);
            return -1;
        }
        itemdef_attach(it, d);
        xfree(name);
        // Only new items are inserted, since existing ones already sit in a tree; on failure the
        // item goes with its newly attached definition.
        if (is_new && rbtree_insert(tree, it) != 0) {
            item_free(it);
            return -5;
        }
        status = 0;
    }
    return status;
}

// Owns the parser context and the document of one definition file.
struct xml_file {
    xmlParserCtxtPtr ctxt = nullptr;
    xmlDocPtr doc = nullptr;
    // Freeing here releases the document and context on every return path of the readers.
    ~xml_file()
    {
        if (doc)
            xmlFreeDoc(doc);
        if (ctxt)
            xmlFreeParserCtxt(ctxt);
    }
};

enum class definitions { items, events };

// Reads file into x with entities substituted and the document type
// validated: 0, or the failure's code after its line. The two scans name an
// unparsable file differently.
int32_t read_definitions(xml_file &x, const char *file, definitions kind)
{
    xmlSubstituteEntitiesDefault(1);
    x.ctxt = xmlNewParserCtxt();
    if (!x.ctxt) {
        log_e("unable to create context\n");
        return -1;
    }
    x.doc = xmlCtxtReadFile(x.ctxt, file, nullptr,
                            kind == definitions::items ? ITEM_FILE_OPTIONS : EVENT_FILE_OPTIONS);
    if (!x.doc) {
        if (kind == definitions::items)
            log_e("unable to parse database file: %s\n", file);
        else
            log_e("unable to parse file: %s\n", file);
        return -4;
    }
    // A file that is well formed but breaks its document type still parses, so this gives -3
    // rather than -4.
    if (!x.ctxt->valid) {
        log_e("failed dtd validation: %s\n", file);
        return -3;
    }
    return 0;
}

int32_t add_items_from_file(const char *file, rbtree *tree, itemdb *db)
{
    log_d("parsing item definition file: %s\n", file);
    xml_file x;
    if (int32_t rc = read_definitions(x, file, definitions::items); rc != 0)
        return rc;
    xmlNode *root = xmlDocGetRootElement(x.doc);
    if (!root) {
        log_e("unable to get root element: %s\n", file);
        return -1;
    }
    // The document is freed when x goes out of scope; the items hold their own copies of every
    // text.
    return add_items(db, tree, root);
}

int32_t add_main_items(const char *file, void *cxt)
{
    ZQ_ASSERT(file);
    ZQ_ASSERT(cxt);
    auto *db = static_cast<itemdb *>(cxt);
    // The context must be the itemdb that itemdb_init passes to the scan.
    return add_items_from_file(file, db->items, db);
}

int32_t add_common_items(const char *file, void *cxt)
{
    ZQ_ASSERT(file);
    ZQ_ASSERT(cxt);
    auto *db = static_cast<itemdb *>(cxt);
    ZQ_ASSERT(db->common_items);
    return add_items_from_file(file, db->common_items, db);
}

// The event builder sets its statistics items for every event, and their
// texts mostly keep their lengths: a new text that fits where the old one is
// overwrites it there, so a steady stream of events allocates nothing.
void replace_text(char **slot, const char *text)
{
    // Old "1234" and new "99" overwrite in place; old "9" and new "10" allocate a new copy.
    if (*slot && strlen(*slot) >= strlen(text)) {
        strcpy(*slot, text);
        return;
    }
    xsafefree(*slot);
    *slot = xstrdup(text);
}

int32_t set_item_value(itemdb *db, const char *item_name, const char *value)
{
    ZQ_ASSERT(db);
    ZQ_ASSERT(item_name);
    ZQ_ASSERT(value);
    item *it = itemdb_query_item(db, item_name);
    if (!it) {
        log_e("unable to find \"%s\" in the database\n", item_name);
        return -2;
    }
    // Items always hold at least one definition, since add_items attaches one before inserting.
    itemdef *d = it->defs;
    if (d->kind == ITEMDEF_VALUE) {
        replace_text(&d->value, value);
    } else {
        // Any value text is dropped from a non-value definition, so only the string remains.
        if (d->value) {
            xfree(d->value);
            d->value = nullptr;
        }
        replace_text(&d->string, value);
    }
    return 0;
}

}  // namespace

int32_t itemdb_init(itemdb **out, const msie *m)
{
    ZQ_ASSERT(out);
    ZQ_ASSERT(m);
    ZQ_ASSERT(m->mission);
    ZQ_ASSERT(m->spacecraft);
    ZQ_ASSERT(m->instrument);
    ZQ_ASSERT(m->event);
    *out = nullptr;
    auto *db = static_cast<itemdb *>(xcalloc(1, sizeof(itemdb)));
    // Only the pointer is kept; add_eventdef reads db->msie->event, so m must outlive db.
    db->msie = m;
    db->items = rbtree_new(item_compare_callback);

    if (int32_t rc = fsscan_items(m, add_main_items, db); rc != 0) {
        itemdb_free(db);
        return rc;
    }
    // fsscan_items does not consult the configuration, so a mission without a section is first
    // caught here, with its own code -8.
    mission_cfg *cfg = config_get_mission_cfg(m->mission);
    if (!cfg) {
        itemdb_free(db);
        return -8;
    }
    if (cfg->sc_common_dir) {
        db->common_items = rbtree_new(item_compare_callback);
        if (int32_t rc = fsscan_common_items(m, add_common_items, db); rc != 0) {
            itemdb_free(db);
            return rc;
        }
    }
    // Allocated zeroed before the event scan so add_eventdef can fill it; a match in a later file
    // replaces an earlier one, so the last match in scan order wins.
    db->eventdef = static_cast<eventdef *>(xcalloc(1, sizeof(eventdef)));
    if (int32_t rc = fsscan_events(m, add_eventdef, db); rc != 0) {
        itemdb_free(db);
        return rc;
    }
    // A null name means no scanned file held an event of this name.
    if (!db->eventdef->name) {
        log_e("event \"%s\" not found\n", m->event);
        itemdb_free(db);
        return -9;
    }
    // A definition of a document type that does not insist on them would
    // otherwise reach the packet database and the event builder without them.
    for (const event_attr &a : EVENT_ATTRS) {
        if (a.required && !(db->eventdef->*a.field)) {
            log_e("missing %s attribute for event: %s\n", a.attr, db->eventdef->name);
            itemdb_free(db);
            return -1;
        }
    }
    log_d("found %d items total\n", db->nitems);
    *out = db;
    return 0;
}

void itemdb_free(itemdb *db)
{
    ZQ_ASSERT(db);
    rbtree_free(db->items, itemdb_free_item_callback);
    if (db->common_items)
        rbtree_free(db->common_items, itemdb_free_item_callback);
    if (db->eventdef)
        eventdef_free(db->eventdef);
    xfree(db);
    // Frees libxml2's process-wide parser state as well, at every itemdb_free.
    xmlCleanupParser();
}

item *itemdb_query_item(itemdb *db, const char *name)
{
    ZQ_ASSERT(db);
    ZQ_ASSERT(name);
    // The key holds only the name, which is all the comparator reads.
    item key = {const_cast<char *>(name), nullptr};
    auto *it = static_cast<item *>(rbtree_find(db->items, &key));
    if (!it && db->common_items)
        it = static_cast<item *>(rbtree_find(db->common_items, &key));
    return it;
}

eventdef *itemdb_query_event(itemdb *db)
{
    ZQ_ASSERT(db);
    return db->eventdef;
}

int32_t itemdb_set_char_value(itemdb *db, const char *name, const char *text)
{
    return set_item_value(db, name, text);
}

int32_t itemdb_set_int_value(itemdb *db, const char *name, int32_t value)
{
    // 16 bytes hold "-2147483648" and its NUL.
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return set_item_value(db, name, text);
}

int32_t itemdb_set_long_value(itemdb *db, const char *name, int64_t value)
{
    // 24 bytes hold the 20 characters of the most negative int64 and its NUL.
    char text[24];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return set_item_value(db, name, text);
}

int32_t itemdb_set_double_value(itemdb *db, const char *name, double value)
{
    // "%f" of a large double runs to over 300 digits.
    int n = snprintf(nullptr, 0, "%f", value);
    char small[64];
    // 1.5 gives "1.500000" and stays on the stack; 1e300 needs over 300 characters and goes to the
    // heap.
    char *text = n < static_cast<int>(sizeof small) ? small : static_cast<char *>(xmalloc(static_cast<size_t>(n) + 1));
    // n + 1 fits either buffer, since the stack one is used only when n is below 64.
    snprintf(text, static_cast<size_t>(n) + 1, "%f", value);
    int32_t rc = set_item_value(db, name, text);
    if (text != small)
        xfree(text);
    return rc;
}

int32_t add_eventdef(const char *file, void *itemdb)
{
    ZQ_ASSERT(file != NULL);
    ZQ_ASSERT(itemdb != NULL);
    auto *db = static_cast<struct itemdb *>(itemdb);
    ZQ_ASSERT(db->eventdef);
    xml_file x;
    if (int32_t rc = read_definitions(x, file, definitions::events); rc != 0)
        return rc;
    xmlNode *root = xmlDocGetRootElement(x.doc);
    // A root with no children is an error here, unlike an item file.
    if (!root || !root->children) {
        log_e("unable to get root element: %s\n", file);
        return -1;
    }
    for (const xmlNode *child = root->children; child; child = child->next) {
        if (!is_element(child, "event"))
            continue;
        char *name = get_attr_value(child, "name");
        // The event name is matched against the selected event without regard to letter case.
        bool match = name && strcasecmp(name, db->msie->event) == 0;
        if (match)
            log_d("found event definition: %s\n", name);
        xsafefree(name);
        if (!match)
            continue;
        for (const event_attr &a : EVENT_ATTRS) {
            // Every field is replaced, with null when absent, so no optional attribute of an
            // earlier match survives.
            char *&field = db->eventdef->*a.field;
            xsafefree(field);
            field = get_attr_value(child, a.attr);
        }
        // Only the first matching event element of a file is used.
        break;
    }
    return 0;
}

void eventdef_free(eventdef *e)
{
    ZQ_ASSERT(e);
    for (const event_attr &a : EVENT_ATTRS)
        xsafefree(e->*a.field);
    xfree(e);
}
