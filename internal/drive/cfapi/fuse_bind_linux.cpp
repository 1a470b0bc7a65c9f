/*
 * Loads libfuse3 at run time and fills a table of function pointers, so the program has no
 * link-time need for the library. The first call to Bind runs bindOnce, which opens the library
 * and resolves the symbols one after another into an Api. The outcome, good or bad, is kept in a
 * static for the life of the process, so later callers get the same table or the same error.
 * Callers must check for nullptr before using any entry.
 */
#include "internal/drive/cfapi/fuse_bind_linux.h"

#include <dlfcn.h>

#include <mutex>

namespace quelt::drive::cfapi::fusebind {

namespace {

// The cached outcome: api may be used only when ok is true, and otherwise err holds the reason. A
// failed binding can have some slots filled and the rest null.
struct Binding {
  Api api{};
  Error err;
  bool ok = false;
};

// F is deduced from the slot, so the pointer takes the type declared in Api. Nothing checks that
// the symbol really has that signature; name and slot must be paired correctly by hand.
template <class F>
bool resolve(void* lib, const char* name, const char* version, F& slot, Error& err) {
  void* sym = version ? dlvsym(lib, name, version) : dlsym(lib, name);
  if (!sym) {
    // dlerror may return null, and building an error from a null text would be undefined, hence
    // the fallback.
    const char* why = dlerror();
    err = Wrapf(Error::New(why ? why : "symbol not found"), "libfuse3 is present but incomplete (%s): %w", name);
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

Binding bindOnce() {
  Binding b;
  // RTLD_NOW makes unresolved dependencies fail here rather than at a later call, and RTLD_LOCAL
  // keeps the library's symbols out of the global lookup scope.
  void* lib = dlopen("libfuse3.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    b.err = Wrapf(Error::New(why ? why : "libfuse3.so.3 cannot be loaded"),
                  "this system has no FUSE (install fuse3; /dev/fuse is missing): %w");
    return b;
  }
  Api& a = b.api;
  Error& e = b.err;
  // The && chain stops at the first missing symbol, so the error names that one and is not
  // overwritten by later lookups. The loop function is looked up under its exported name,
  // fuse_session_loop_mt_312, the variant that takes a fuse_loop_config. A new Api entry needs a
  // line here, or its slot stays null.
  bool ok = resolve(lib, "fuse_session_new", nullptr, a.session_new, e) &&
            resolve(lib, "fuse_session_mount", nullptr, a.session_mount, e) &&
            resolve(lib, "fuse_session_unmount", nullptr, a.session_unmount, e) &&
            resolve(lib, "fuse_session_destroy", nullptr, a.session_destroy, e) &&
            resolve(lib, "fuse_session_exit", nullptr, a.session_exit, e) &&
            resolve(lib, "fuse_session_fd", nullptr, a.session_fd, e) &&
            resolve(lib, "fuse_session_loop_mt_312", nullptr, a.session_loop_mt, e) &&
            resolve(lib, "fuse_loop_cfg_create", nullptr, a.loop_cfg_create, e) &&
            resolve(lib, "fuse_loop_cfg_destroy", nullptr, a.loop_cfg_destroy, e) &&
            resolve(lib, "fuse_loop_cfg_set_max_threads", nullptr, a.loop_cfg_set_max_threads, e) &&
            resolve(lib, "fuse_loop_cfg_set_idle_threads", nullptr, a.loop_cfg_set_idle_threads, e) &&
            resolve(lib, "fuse_opt_free_args", nullptr, a.opt_free_args, e) &&
            resolve(lib, "fuse_reply_err", nullptr, a.reply_err, e) &&
            resolve(lib, "fuse_reply_none", nullptr, a.reply_none, e) &&
            resolve(lib, "fuse_reply_entry", nullptr, a.reply_entry, e) &&
            resolve(lib, "fuse_reply_create", nullptr, a.reply_create, e) &&
            resolve(lib, "fuse_reply_attr", nullptr, a.reply_attr, e) &&
            resolve(lib, "fuse_reply_readlink", nullptr, a.reply_readlink, e) &&
            resolve(lib, "fuse_reply_open", nullptr, a.reply_open, e) &&
            resolve(lib, "fuse_reply_write", nullptr, a.reply_write, e) &&
            resolve(lib, "fuse_reply_buf", nullptr, a.reply_buf, e) &&
            resolve(lib, "fuse_reply_data", nullptr, a.reply_data, e) &&
            resolve(lib, "fuse_reply_statfs", nullptr, a.reply_statfs, e) &&
            resolve(lib, "fuse_reply_xattr", nullptr, a.reply_xattr, e) &&
            resolve(lib, "fuse_reply_lseek", nullptr, a.reply_lseek, e) &&
            resolve(lib, "fuse_add_direntry", nullptr, a.add_direntry, e) &&
            resolve(lib, "fuse_add_direntry_plus", nullptr, a.add_direntry_plus, e) &&
            resolve(lib, "fuse_req_ctx", nullptr, a.req_ctx, e) &&
            resolve(lib, "fuse_req_userdata", nullptr, a.req_userdata, e) &&
            resolve(lib, "fuse_req_interrupt_func", nullptr, a.req_interrupt_func, e) &&
            resolve(lib, "fuse_req_interrupted", nullptr, a.req_interrupted, e) &&
            resolve(lib, "fuse_lowlevel_notify_inval_inode", nullptr, a.notify_inval_inode, e) &&
            resolve(lib, "fuse_lowlevel_notify_inval_entry", nullptr, a.notify_inval_entry, e) &&
            resolve(lib, "fuse_lowlevel_notify_delete", nullptr, a.notify_delete, e);
  // The library stays loaded for the life of the process either way: a
  // partial binding is never used, and unloading would race other threads.
  b.ok = ok;
  return b;
}

}  // namespace

// The static is initialised once even when several threads arrive together. A failure is cached
// too, so installing FUSE later takes effect only after a restart. On success err is left
// untouched.
const Api* Bind(Error& err) {
  static const Binding binding = bindOnce();
  if (!binding.ok) {
    err = binding.err;
    return nullptr;
  }
  return &binding.api;
}

}  // namespace quelt::drive::cfapi::fusebind
