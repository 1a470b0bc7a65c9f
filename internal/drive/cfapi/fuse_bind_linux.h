// libfuse3, bound when first needed so the program starts on a system
// without it. Only the drive layer's Linux files include this.
#pragma once

// Must be defined before the libfuse header is included, since the header picks its declarations
// by this value.
#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include "internal/base/errors.h"

namespace quelt::drive::cfapi::fusebind {

// decltype takes each signature from the header without calling or linking the function, so the
// types follow the header the program is built with. The entries mean nothing until Bind has
// returned the table.
struct Api {
  decltype(&::fuse_session_new) session_new;
  decltype(&::fuse_session_mount) session_mount;
  decltype(&::fuse_session_unmount) session_unmount;
  decltype(&::fuse_session_destroy) session_destroy;
  decltype(&::fuse_session_exit) session_exit;
  decltype(&::fuse_session_fd) session_fd;
  // Written out by hand, so the compiler does not compare it with the header. It must match
  // fuse_session_loop_mt_312, the symbol it is filled from.
  int (*session_loop_mt)(fuse_session*, fuse_loop_config*);
  // The configuration is opaque: create it, set its limits, pass it to session_loop_mt and destroy
  // it once the loop has returned.
  decltype(&::fuse_loop_cfg_create) loop_cfg_create;
  decltype(&::fuse_loop_cfg_destroy) loop_cfg_destroy;
  decltype(&::fuse_loop_cfg_set_max_threads) loop_cfg_set_max_threads;
  decltype(&::fuse_loop_cfg_set_idle_threads) loop_cfg_set_idle_threads;
  decltype(&::fuse_opt_free_args) opt_free_args;
  // A request is answered by one reply call, after which its handle must not be used again.
  decltype(&::fuse_reply_err) reply_err;
  decltype(&::fuse_reply_none) reply_none;
  decltype(&::fuse_reply_entry) reply_entry;
  decltype(&::fuse_reply_create) reply_create;
  decltype(&::fuse_reply_attr) reply_attr;
  decltype(&::fuse_reply_readlink) reply_readlink;
  decltype(&::fuse_reply_open) reply_open;
  decltype(&::fuse_reply_write) reply_write;
  decltype(&::fuse_reply_buf) reply_buf;
  decltype(&::fuse_reply_data) reply_data;
  decltype(&::fuse_reply_statfs) reply_statfs;
  decltype(&::fuse_reply_xattr) reply_xattr;
  decltype(&::fuse_reply_lseek) reply_lseek;
  decltype(&::fuse_add_direntry) add_direntry;
  decltype(&::fuse_add_direntry_plus) add_direntry_plus;
  decltype(&::fuse_req_ctx) req_ctx;
  decltype(&::fuse_req_userdata) req_userdata;
  decltype(&::fuse_req_interrupt_func) req_interrupt_func;
  decltype(&::fuse_req_interrupted) req_interrupted;
  decltype(&::fuse_lowlevel_notify_inval_inode) notify_inval_inode;
  decltype(&::fuse_lowlevel_notify_inval_entry) notify_inval_entry;
  decltype(&::fuse_lowlevel_notify_delete) notify_delete;
};

// The bound library, or nullptr with the reason (the two texts of Available).
const Api* Bind(Error& err);

}  // namespace quelt::drive::cfapi::fusebind
