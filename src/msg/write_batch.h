// A connection's write batching: every message taken from its queue at once
// goes out in one gathered write, each as a frame whose sections are sent
// from the message's own buffers, unchanged (no copy of section bytes).
#pragma once

#include <cstdint>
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
  // sender's name, encodes them for `features` and lays out their frames.
  // Returns the buffers of one gathered write, valid until done().
  const std::vector<boost::asio::const_buffer>& prepare(std::uint8_t src_type, std::int64_t src_num,
                                                       std::uint64_t features, std::uint64_t& seq);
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
};

}  // namespace vesk::msgr
