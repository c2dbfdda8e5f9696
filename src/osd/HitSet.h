// The access-tracking settings of a pool: which kind of set records recently
// used objects, and its parameters. Only the parameters live in pool records.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "include/buffer.h"
#include "include/encoding.h"

class HitSet {
 public:
  enum impl_type_t : uint8_t {
    TYPE_NONE = 0,
    TYPE_BLOOM = 3,
  };

  // The polymorphic parameters of one kind of set, owned by Params.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual impl_type_t get_type() const = 0;
    virtual std::unique_ptr<Impl> clone() const = 0;
    virtual bool equals(const Impl& o) const = 0;
    virtual void encode(vesk::buffer::list& bl) const = 0;
    virtual void decode(vesk::buffer::list::const_iterator& p) = 0;
  };

  // Bloom-filter sets: false-positive rate in millionths, expected objects,
  // hash seed.
  struct BloomParams final : Impl {
    uint32_t fpp_micro = 0;
    uint64_t target_size = 0;
    uint64_t seed = 0;

    impl_type_t get_type() const override { return TYPE_BLOOM; }
    std::unique_ptr<Impl> clone() const override { return std::make_unique<BloomParams>(*this); }
    bool equals(const Impl& o) const override {
      auto& b = static_cast<const BloomParams&>(o);
      return fpp_micro == b.fpp_micro && target_size == b.target_size && seed == b.seed;
    }
    void encode(vesk::buffer::list& bl) const override {
      vesk::encode(fpp_micro, bl);
      vesk::encode(target_size, bl);
      vesk::encode(seed, bl);
    }
    void decode(vesk::buffer::list::const_iterator& p) override {
      vesk::decode(fpp_micro, p);
      vesk::decode(target_size, p);
      vesk::decode(seed, p);
    }
  };

  // Holder of one parameters object (none for TYPE_NONE). Copies are deep.
  class Params {
   public:
    std::unique_ptr<Impl> impl;

    Params() = default;
    explicit Params(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
    Params(const Params& o) : impl(o.impl ? o.impl->clone() : nullptr) {}
    Params(Params&&) noexcept = default;
    Params& operator=(const Params& o) {
      if (this != &o) impl = o.impl ? o.impl->clone() : nullptr;
      return *this;
    }
    Params& operator=(Params&&) noexcept = default;
    virtual ~Params() = default;

    impl_type_t get_type() const { return impl ? impl->get_type() : TYPE_NONE; }

    friend bool operator==(const Params& a, const Params& b) {
      if (a.get_type() != b.get_type()) return false;
      return !a.impl || a.impl->equals(*b.impl);
    }

    // hit_set_params := versioned struct v1, compat 1: u8 type, then the
    // type's fields (bloom: u32 fpp_micro, u64 target_size, u64 seed)
    void encode(vesk::buffer::list& bl) const {
      ENCODE_START(1, 1, bl);
      vesk::encode(static_cast<uint8_t>(get_type()), bl);
      if (impl) impl->encode(bl);
      ENCODE_FINISH(bl);
    }
    // Throws malformed_input for an unknown type.
    void decode(vesk::buffer::list::const_iterator& p) {
      DECODE_START(1, p);
      uint8_t t;
      vesk::decode(t, p);
      std::unique_ptr<Impl> n;
      if (t == TYPE_BLOOM) {
        n = std::make_unique<BloomParams>();
      } else if (t != TYPE_NONE) {
        throw vesk::buffer::malformed_input("hit set params: unknown type");
      }
      if (n) n->decode(p);
      impl = std::move(n);
      DECODE_FINISH(p);
    }
  };
};

inline std::ostream& operator<<(std::ostream& out, const HitSet::Params& p) {
  return out << (p.get_type() == HitSet::TYPE_BLOOM ? "bloom" : "none");
}
