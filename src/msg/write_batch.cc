#include "msg/write_batch.h"

namespace vesk::msgr {

const std::vector<boost::asio::const_buffer>& write_batch::prepare(std::uint8_t src_type, std::int64_t src_num,
                                                                  std::uint64_t features, std::uint64_t& seq) {
  env_.resize(msgs_.size());
  iov_.clear();
  for (std::size_t i = 0; i < msgs_.size(); ++i) {
    Message& m = *msgs_[i];
    m.set_seq(++seq);
    m.set_source_name({src_type, src_num});
    m.encode(features);
    const auto& mh = m.get_header();
    const wire::msg_header h{mh.seq,     mh.tid,     mh.type,     mh.priority, mh.version,
                             mh.compat_version, mh.src.type, mh.src.num, mh.data_off};
    wire::encode_frame(h, m.get_payload(), m.get_middle(), m.get_data(), env_[i]);
    wire::gather_frame(env_[i], m.get_payload(), m.get_middle(), m.get_data(), iov_);
  }
  size_ = boost::asio::buffer_size(iov_);
  return iov_;
}

const std::vector<boost::asio::const_buffer>& write_batch::consume(std::size_t n) {
  size_ -= n;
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
}

}  // namespace vesk::msgr
