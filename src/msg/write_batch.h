// A connection's write batching: every message taken from its queue at once
// goes out in one gathered write, each as a frame whose sections are sent
// from the message's own buffers, unchanged (no copy of section bytes). Only
// encryption writes the sections' ciphertext elsewhere, into storage the
// batch keeps: the message's buffers may be shared (a write's data that its
// sender may send again), so they are never encrypted in place.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "msg/Message.h"
#include "msg/frames.h"

namespace vesk::msgr {

class write_batch {
 public:
  // Where the connection's queue is swapped in; empty between batches.
  std::vector<Message::ref>& messages() noexcept { return msgs_; }

  // Numbers the messages from `seq` on (advancing it), stamps them with the
  // sender's name, encodes them for `features` and lays out their frames,
  // each sealed by `p` in turn. Returns the buffers of one gathered write,
  // valid until done(). Throws std::bad_alloc when no memory is left for
  // the ciphertext (then the batch is unusable: the connection must close).
  const std::vector<boost::asio::const_buffer>& prepare(std::uint8_t src_type, std::int64_t src_num,
                                                       std::uint64_t features, std::uint64_t& seq,
                                                       wire::frame_protector& p);
  // The bytes of the buffers prepare() returned.
  std::size_t size() const noexcept { return size_; }
  // Drops the first `n` bytes (already written) of those buffers, and
  // returns what remains to be written. Requires n <= size().
  const std::vector<boost::asio::const_buffer>& consume(std::size_t n);
  // The write finished: releases the messages (and what they no longer need),
  // keeping the storage for the next batch.
  void done();

 private:
  std::vector<Message::ref> msgs_;
  std::vector<wire::frame_envelope> env_;
  std::vector<boost::asio::const_buffer> iov_;
  std::size_t size_ = 0;
  // The ciphertext of the batch's sections under encryption; kept for the
  // next batch unless large.
  std::unique_ptr<unsigned char[]> sealed_;
  std::size_t sealed_cap_ = 0;
  static constexpr std::size_t keep_sealed = 16 << 20;
};

}  // namespace vesk::msgr
