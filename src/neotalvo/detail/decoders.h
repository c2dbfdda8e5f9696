// Result handlers that turn the output of listing sub-operations into the
// caller's containers. Each is called once by the engine with (error code,
// return value, output data) before the operation's completion runs. A
// negative return value leaves every target untouched; undecodable output
// stores -5 in the return-value target and the buffer error's code in the
// error-code target, never throws, and leaves what was already written.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/system/error_code.hpp>

#include "include/buffer.h"
#include "include/encoding.h"
#include "neotalvo/TALVO.h"
#include "osd/osd_types.h"
#include "osdc/Objecter.h"

namespace neotalvo::detail {

// Decodes a key set (C = flat_set<string>) or a key-to-data map (C =
// flat_map<string, buffer::list>). With a more-entries target: a trailing
// byte says whether more entries follow; without it, a full page (max
// entries) means more may.
template <typename C>
void decode_listing(std::uint64_t max_entries, C* pattrs, bool* ptruncated, int* prval,
                    boost::system::error_code* pec, int r, const vesk::buffer::list& bl) {
  if (r < 0) return;
  auto p = bl.cbegin();
  try {
    if (pattrs) vesk::decode(*pattrs, p);
    if (ptruncated) {
      C scratch;
      C* got = pattrs;
      if (!got) {
        vesk::decode(scratch, p);
        got = &scratch;
      }
      if (!p.end()) {
        std::uint8_t more = 0;
        vesk::decode(more, p);
        *ptruncated = more != 0;
      } else {
        *ptruncated = got->size() == max_entries;
      }
    }
  } catch (const vesk::buffer::error& e) {
    if (prval) *prval = -5;
    if (pec) *pec = e.code();
  }
}

}  // namespace neotalvo::detail

template <typename C>
struct ObjectOperation::CB_ObjectOperation_decodekeys {
  std::uint64_t max_entries = 0;
  C* pattrs = nullptr;
  bool* ptruncated = nullptr;
  int* prval = nullptr;
  boost::system::error_code* pec = nullptr;

  void operator()(boost::system::error_code, int r, const vesk::buffer::list& bl) {
    neotalvo::detail::decode_listing(max_entries, pattrs, ptruncated, prval, pec, r, bl);
  }
};

template <typename C>
struct ObjectOperation::CB_ObjectOperation_decodevals {
  std::uint64_t max_entries = 0;
  C* pattrs = nullptr;
  bool* ptruncated = nullptr;
  int* prval = nullptr;
  boost::system::error_code* pec = nullptr;

  void operator()(boost::system::error_code, int r, const vesk::buffer::list& bl) {
    neotalvo::detail::decode_listing(max_entries, pattrs, ptruncated, prval, pec, r, bl);
  }
};

// Appends one ObjWatcher per listed watcher; the vector is not emptied.
struct ObjectOperation::CB_ObjectOperation_decodewatchersneo {
  std::vector<neotalvo::ObjWatcher>* pwatchers = nullptr;
  int* prval = nullptr;
  boost::system::error_code* pec = nullptr;

  void operator()(boost::system::error_code, int r, const vesk::buffer::list& bl);
};

// Replaces the clone list of the snapshot set and sets its sequence.
struct ObjectOperation::CB_ObjectOperation_decodesnaps {
  neotalvo::SnapSet* psnaps = nullptr;
  int* prval = nullptr;
  boost::system::error_code* pec = nullptr;

  void operator()(boost::system::error_code, int r, const vesk::buffer::list& bl);
};
