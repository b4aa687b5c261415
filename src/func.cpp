#include "func.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.hpp"
#include "log.hpp"
#include "util.hpp"
#include "xalloc.hpp"

namespace {

// Module paths are built in a buffer of this size; a path that does not fit
// is refused rather than shortened into the name of some other file.
constexpr size_t MODULE_PATH_LEN = 1024;

using module_init_fn = int32_t (*)(func *);

// Records begin with their name text, so the comparison reads both sides as
// texts; a lookup may therefore pass the bare name as the key.
int func_compare_callback(const void *a, const void *b)
{
    ZQ_ASSERT(a);
    ZQ_ASSERT(b);
    int c = strcasecmp(static_cast<const char *>(b), static_cast<const char *>(a));
    if (c == 0)
        return -1;
    return c < 0 ? 0 : 1;
}

funcdef *funcdef_new(const char *name, opfunc fn)
{
    auto *d = static_cast<funcdef *>(xcalloc(1, sizeof(funcdef)));
    strncpy(d->name, name, FUNC_NAME_LEN - 1);  // xcalloc left the NUL after it
    d->opfunc = fn;
    return d;
}

void funcdef_release(void *d)
{
    xfree(d);
}

int32_t save_handle(func *f, void *handle)
{
    f->handles = static_cast<void **>(
        xrealloc(f->handles, sizeof(void *) * static_cast<size_t>(f->nhandles + 1)));
    f->handles[f->nhandles++] = handle;
    return 0;
}

// Opens one module and runs its initialisation. Every failure is logged here
// and leaves the registry as the module left it.
void load_module(func *f, const char *dir, const char *file)
{
    char path[MODULE_PATH_LEN];
    int n = snprintf(path, sizeof path, "%s/%s", dir, file);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        log_e("module path too long: %s/%s\n", dir, file);
        return;
    }

    // Only a regular file can be a shared object. Anything else would still
    // be opened by the loader: a FIFO would block the process for good, a
    // device would be read as a file.
    struct stat st;
    if (stat(path, &st) != 0) {
        log_e("%s: %s\n", path, strerror(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        log_e("%s: not a regular file\n", path);
        return;
    }
    void *handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        log_e("%s\n", dlerror());
        return;
    }

    dlerror();  // a stale text must not be taken for this lookup's failure
    void *sym = dlsym(handle, "module_init");
    if (!sym) {
        const char *err = dlerror();
        log_e("%s\n", err ? err : "module_init is null");
        dlclose(handle);
        return;
    }

    if (save_handle(f, handle) != 0)
        log_e("probable memory leak, unable to save dlopen'd handle\n");

    auto init = reinterpret_cast<module_init_fn>(sym);
    if (init(f) != 0)
        log_e("could not initialize module: %s\n", file);
}

int32_t load_funcs(func *f)
{
    ZQ_ASSERT(_config);
    const char *dir = _config->module_dir;
    if (!dir) {
        log_w("no module dir defined in config, skipping\n");
        return 0;
    }
    log_d("module directory is: %s\n", dir);

    DIR *d = opendir(dir);
    if (!d) {
        log_syserr();
        return -2;
    }
    // Loading follows the listing's own order: the first module to register
    // a name keeps it.
    while (const dirent *e = readdir(d)) {
        if (ends_with(e->d_name, ".so"))
            load_module(f, dir, e->d_name);
    }
    closedir(d);
    return 0;
}

}  // namespace

int32_t func_init(func **out)
{
    ZQ_ASSERT(out);
    auto *f = static_cast<func *>(xcalloc(1, sizeof(func)));
    f->tree = rbtree_new(func_compare_callback);
    int32_t rc = load_funcs(f);
    if (rc != 0) {
        func_free(f);
        return rc;
    }
    *out = f;
    return 0;
}

extern "C" int32_t func_add(func *f, const char *name, opfunc fn)
{
    ZQ_ASSERT(f);
    ZQ_ASSERT(name);
    ZQ_ASSERT(fn);
    if (strlen(name) >= FUNC_NAME_LEN) {
        log_e("function name too long >= 100 chars\n");
        return -1;
    }
    // Checked before inserting: a clash is an expected outcome for modules,
    // reported by the result alone, not by the tree's duplicate-key error.
    if (rbtree_find(f->tree, name))
        return -3;
    rbtree_insert(f->tree, funcdef_new(name, fn));
    return 0;
}

opfunc func_find(func *f, const char *name)
{
    ZQ_ASSERT(f);
    ZQ_ASSERT(name);
    // The bare name is the key (see func_compare_callback): nothing is
    // allocated per lookup, and a name too long to be registered is compared
    // whole instead of matching a registered prefix of it.
    auto *d = static_cast<funcdef *>(rbtree_find(f->tree, name));
    if (!d) {
        log_e("Unable to find function called: \"%s\"\n", name);
        return nullptr;
    }
    return d->opfunc;
}

void func_free(func *f)
{
    if (!f)
        return;
    rbtree_free(f->tree, funcdef_release);
    for (int32_t i = 0; i < f->nhandles; i++)
        dlclose(f->handles[i]);
    xsafefree(f->handles);
    xfree(f);
}
