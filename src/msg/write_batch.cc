/*
 * Turns a batch of messages into the buffer list of one gathered write. prepare() builds the list,
 * consume() trims it after a partial write, and done() ends the batch. Between prepare() and
 * done() the messages, envelopes and ciphertext must stay put, because the list refers to their
 * memory.
 */
#include "msg/write_batch.h"

namespace vesk::msgr {

const std::vector<boost::asio::const_buffer>& write_batch::prepare(std::uint8_t src_type, std::int64_t src_num,
                                                                  std::uint64_t features, std::uint64_t& seq,
                                                                  wire::frame_protector& p) {
  // Sized before any frame is laid out: growing env_ later could move envelopes that iov_ already
  // points into.
  env_.resize(msgs_.size());
  iov_.clear();
  const bool encrypt = p.mode() == wire::protection::encryption;
  std::size_t sealed_len = 0;
  for (auto& r : msgs_) {
    Message& m = *r;
    m.set_seq(++seq);
    m.set_source_name({src_type, src_num});
    m.encode(features);
    sealed_len += std::size_t{m.get_payload().length()} + m.get_middle().length() + m.get_data().length();
  }
  if (encrypt && sealed_len > sealed_cap_) {
    // The old block is freed first and the capacity zeroed, so a throwing new leaves no capacity
    // claimed for a null pointer.
    sealed_.reset();
    sealed_cap_ = 0;
    sealed_.reset(new unsigned char[sealed_len]);
    sealed_cap_ = sealed_len;
  }
  unsigned char* out = encrypt ? sealed_.get() : nullptr;
  for (std::size_t i = 0; i < msgs_.size(); ++i) {
    Message& m = *msgs_[i];
    const auto& mh = m.get_header();
    const wire::msg_header h{mh.seq,     mh.tid,     mh.type,     mh.priority, mh.version,
                             mh.compat_version, mh.src.type, mh.src.num, mh.data_off};
    wire::encode_frame(h, m.get_payload(), m.get_middle(), m.get_data(), p, env_[i], out);
    wire::gather_frame(env_[i], m.get_payload(), m.get_middle(), m.get_data(), iov_, out);
    if (out) out += std::size_t{m.get_payload().length()} + m.get_middle().length() + m.get_data().length();
  }
  size_ = boost::asio::buffer_size(iov_);
  return iov_;
}

const std::vector<boost::asio::const_buffer>& write_batch::consume(std::size_t n) {
  size_ -= n;
  // With buffers of 10, 20 and 30 bytes and n = 15, the first is dropped and the second loses 5,
  // leaving 15 and 30.
  std::size_t whole = 0;
  while (whole < iov_.size() && n >= iov_[whole].size()) n -= iov_[whole++].size();
  iov_.erase(iov_.begin(), iov_.begin() + static_cast<std::ptrdiff_t>(whole));
  if (n && !iov_.empty()) iov_.front() += n;
  return iov_;
}

void write_batch::done() {
  for (auto& m : msgs_) m->clear_buffers();
  msgs_.clear();
  iov_.clear();
  size_ = 0;
  if (sealed_cap_ > keep_sealed) {
    sealed_.reset();
    sealed_cap_ = 0;
  }
}

}  // namespace vesk::msgr
