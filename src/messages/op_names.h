// Codes of pool operations and backoffs, and the texts that logs print for
// them and for OSD request flags.
#pragma once

#include <cstdint>
#include <string>

// Pool operations a client asks the monitors for.
inline constexpr int POOL_OP_CREATE = 0x01;
inline constexpr int POOL_OP_DELETE = 0x02;
inline constexpr int POOL_OP_CREATE_SNAP = 0x11;
inline constexpr int POOL_OP_DELETE_SNAP = 0x12;
inline constexpr int POOL_OP_CREATE_UNMANAGED_SNAP = 0x21;
inline constexpr int POOL_OP_DELETE_UNMANAGED_SNAP = 0x22;

// Backoff operations: an OSD blocks a range, the client acknowledges, the OSD
// unblocks it.
inline constexpr std::uint8_t VESK_OSD_BACKOFF_OP_BLOCK = 1;
inline constexpr std::uint8_t VESK_OSD_BACKOFF_OP_ACK_BLOCK = 2;
inline constexpr std::uint8_t VESK_OSD_BACKOFF_OP_UNBLOCK = 3;

// Returns the name of a pool operation; "???" for a code without one. Never null.
const char* vesk_pool_op_name(int op) noexcept;

// Returns "block", "ack-block" or "unblock"; "???" for other codes. Never null.
const char* vesk_osd_backoff_op_name(int op) noexcept;

// Returns the names of the set request flags joined by "+", in bit order; a set
// bit without a name prints as its hexadecimal value. Empty for no flags.
std::string vesk_osd_flag_string(std::uint32_t flags);
