// The logging macros:
//
//   #define dout_subsys vesk_subsys_objecter     // once per source file
//   ldout(cct, 10) << "tick" << dendl;            // priority 10
//   lderr(cct) << "failed: " << r << dendl;       // priority -1
//   lsubdout(cct, monc, 1) << "..." << dendl;     // another subsystem
//
// `cct` is anything with `->_conf` and `->_log` (a VeskContext pointer or
// intrusive pointer). A line above its subsystem's gather level costs the
// level test only: nothing after `<<` is evaluated. A file may define
// `dout_prefix` (an expression on the stream `*_dout`) to start every line.
#pragma once

#include <ostream>

#include "common/vesk_context.h"
#include "log/Entry.h"
#include "log/Log.h"

#ifndef dout_subsys
#define dout_subsys vesk_subsys_general
#endif

#ifndef dout_prefix
#define dout_prefix *_dout
#endif

#define dout_impl(cct, sub, v)                                             \
  do {                                                                     \
    const auto& _dout_cct = (cct);                                         \
    const int _dout_sub = (sub);                                           \
    const int _dout_v = (v);                                               \
    if (_dout_cct->_conf.subsys().should_gather(_dout_sub, _dout_v)) {     \
      ::vesk::logging::MutableEntry _dout_e(static_cast<short>(_dout_v),   \
                                            static_cast<short>(_dout_sub)); \
      std::ostream* _dout = &_dout_e.get_ostream();

#define dendl_impl                                       \
  std::flush;                                            \
  _dout_cct->_log->submit_entry(std::move(_dout_e));     \
  }                                                      \
  }                                                      \
  while (0)

#define ldout(cct, v) dout_impl(cct, dout_subsys, v) dout_prefix
#define lderr(cct) dout_impl(cct, dout_subsys, -1) dout_prefix
#define lsubdout(cct, sub, v) dout_impl(cct, vesk_subsys_##sub, v) dout_prefix
#define dendl dendl_impl
